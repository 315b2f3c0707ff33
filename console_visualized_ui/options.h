// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses' command line, parsed with getopt_long into one struct. Run
// without arguments the program builds its own disk list; DEVICE operands
// replace that list in the device menu.
//
// To add an option: a field in CursesOptions and a row in the table in
// options.cpp (its help lines, the modes it is allowed in, what it sets).
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "base/option_table.h"

enum class CursesMode {
    interactive,
    help,
    version,
};

struct CursesOptions {
    CursesMode mode = CursesMode::interactive;
    std::vector<std::string> devices;  // the operands, in the order given
    std::string report_dir;            // --report DIR; "" keeps no report
};

// The state of one parse: the options so far, and whether help or
// version was asked for (they win over everything else).
struct CursesParse {
    CursesOptions *options = nullptr;
    bool help = false;
    bool version = false;
};
using CursesOptionRow = OptionRow<CursesParse>;

// The option table, in the order of --help.
std::span<const CursesOptionRow> curses_option_rows();

// Fills *options from the command line. 0 on success; 1 on a usage error,
// with the reason in *error (one line, no program name, no newline).
int curses_options_parse(int argc, char *const argv[], CursesOptions *options, std::string *error);

void curses_print_help(FILE *out);
void curses_print_version(FILE *out);
// "vardo-curses: REASON" and a pointer to --help, on out.
void curses_print_usage_error(FILE *out, const std::string &reason);
