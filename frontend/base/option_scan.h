// SPDX-License-Identifier: GPL-2.0-or-later
// The command-line walk both programs share: getopt_long over argv, each
// option handed to the program's own handler, the other words kept in order.
#pragma once

#include <getopt.h>

#include <functional>
#include <string>
#include <vector>

// Takes the option's id (a short option's character or a long option's
// value) and its argument (null when it has none); false with *error set
// refuses it.
using OptionHandler = std::function<bool(int id, const char *arg, std::string *error)>;

// long_options' values must be 256 or more, so that getopt's optopt tells a
// misused long option from a short one. short_options must start with ':'.
// False with *error set ("unknown option '--x'", "option '--report' needs an
// argument", "option '--json' takes no argument", or what a handler said).
bool option_scan(int argc, char *const argv[], const char *short_options,
                 const option *long_options, const OptionHandler &handle,
                 std::vector<std::string> *operands, std::string *error);
