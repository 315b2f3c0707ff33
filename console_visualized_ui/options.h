// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses' command line, parsed with getopt_long into one struct. Run
// without arguments the program builds its own disk list; DEVICE operands
// replace that list in the device menu.
//
// To add an option: a field in CursesOptions and a row in the table in
// options.cpp (its help lines, the modes it is allowed in, what it sets).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/option_table.h"
#include "record/write_pattern.h"

enum class CursesMode {
    interactive,
    help,
    version,
};

struct CursesOptions {
    CursesMode mode = CursesMode::interactive;
    std::vector<std::string> devices;  // the operands, in the order given
    std::string report_dir;            // --report DIR; "" keeps no report
    // The tests' own options, as vardo-cli's of the same names; none given:
    // one block at a time, no read-back, no limit, no narrowing.
    std::optional<int> queue_depth;    // --queue-depth N|auto (DP_QUEUE_AUTO)
    bool write_cache = false;          // --write-cache: the write test through the drive's cache
    bool verify = false;               // --verify: the write test's read-back
    std::optional<WritePattern> pattern;  // --pattern: what the write test writes
    std::string metrics_dir;           // --metrics DIR
    uint64_t max_errors = 0;           // --max-errors N; 0: no limit
    std::optional<uint64_t> narrow_limit;  // --narrow all|none; none: no narrowing
    std::string resume_report;         // --resume REPORT.json
    bool overview = false;             // --overview: the whole range in cells beside the map
    std::optional<int> max_temp_c;     // --max-temp C: the drive's temperature watched, pausing at C
};

// Whether an option beyond --report shapes the test: the test screen then
// has its lines for the phase, the depth and the waits.
bool curses_options_extend_screen(const CursesOptions &options);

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
