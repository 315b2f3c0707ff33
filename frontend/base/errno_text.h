// SPDX-License-Identifier: GPL-2.0-or-later
// The text of an errno value for a message, from any thread (the workers
// report their own failures): strerror's static buffer is not safe there.
#pragma once

#include <string>

// "No such file or directory" for ENOENT.
std::string errno_text(int err);
// "WHAT: TEXT". Give errno itself as err, with `what` an existing string,
// so that errno is read before the message's allocations.
std::string errno_text(const std::string &what, int err);
