// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli's command line, parsed with getopt_long into one struct. Run
// without arguments the program is the interactive one; everything else is
// reached through an option.
//
// To add an option: a field in CliOptions and a row in the table in
// options.cpp (its help lines, the modes it is allowed in, what it sets).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/option_table.h"
#include "record/disk_record.h"
#include "record/smart_selftest.h"
#include "record/write_pattern.h"

enum class CliMode {
    interactive,  // no option: the numbered prompts
    help,
    version,
    list,         // --list
    read,         // --read DEVICE...
    write_zeros,  // --write-zeros DEVICE... --destroy DEVICE...
    picture,      // --picture REPORT.json OUT.svg
    rewrite,      // --rewrite-failing REPORT.json --destroy DEVICE
    html,         // --html DIR: the web pages of the reports in DIR
    patrol,       // --patrol DEVICE...: a read test that keeps its place across runs
};

// --io-class: DP_IO_CLASS_BE with its level 0..7, or DP_IO_CLASS_IDLE.
struct IoClassChoice {
    int io_class = 0;
    int level = 0;
};

// --range FIRST-LAST: 512-byte sectors, inclusive, first <= last.
struct SectorRange {
    uint64_t first_sector = 0;
    uint64_t last_sector = 0;
};

struct CliOptions {
    CliMode mode = CliMode::interactive;
    std::vector<std::string> devices;  // the operands, in the order given
    std::vector<std::string> destroy;  // every --destroy DEVICE
    bool force = false;                // --force: write over a partition table or file system
    bool verify = false;               // --verify: read the zeros back after --write-zeros
    std::optional<WritePattern> pattern;  // --pattern: what --write-zeros writes
    bool quiet = false;                // --quiet: no progress on standard error
    bool check_only = false;           // --check-only: say what the test would do, test nothing
    bool json = false;                 // --json: with a test, each report as a JSON line
    std::optional<SectorRange> range;  // --range
    std::string report_dir;            // --report DIR; "" keeps no report files
    std::optional<uint64_t> fs_block_bytes;  // --fs-block-size N, for the bad-block list
    std::optional<SelfTestKind> smart_test;  // --smart-test: the drive's own self-test first
    // --narrow: how many failing blocks of a read test are read again
    // sector by sector (all, none, or the first NARROW_DEFAULT_BLOCKS).
    uint64_t narrow_limit = NARROW_DEFAULT_BLOCKS;
    std::string rewrite_report;  // --rewrite-failing: a read test's report of the disk
    bool no_smart = false;             // --no-smart: no SMART before and after
    std::string metrics_dir;           // --metrics DIR; "" writes no metrics file
    // --resume REPORT.json, as often as given: go on with those tests (a
    // batch's, each on its own disk)
    std::vector<std::string> resume_reports;
    bool same_disk = false;            // --same-disk: the report's disk, though nothing it says tells so
    uint64_t max_errors = 0;           // --max-errors N: stop a disk after N failing blocks; 0 none
    std::optional<int> max_temp_c;  // --max-temp C: the temperature a test pauses at
    std::optional<uint64_t> slow_fails_s;  // --slow-fails SECONDS: a block this long fails its disk
    std::string picture_report;        // --picture: the kept JSON report
    std::string picture_svg;           // --picture: the picture to write
    std::optional<int> queue_depth;    // --queue-depth N, 1..128; 0 = auto
    bool write_cache = false;          // --write-cache: with --write-zeros, flushed every 256 MiB
    // --html: with a test and --report, the folder's pages at the end;
    // alone, the pages of the reports in html_dir.
    bool html = false;
    std::string html_dir;
    uint64_t max_rate_bytes_per_s = 0;      // --max-rate RATE; 0: no cap
    std::optional<IoClassChoice> io_class;  // --io-class
    // --new-pass-after DAYS: a patrol's new pass only once the last complete
    // one began this long ago (seconds); 0: at the next start.
    uint64_t new_pass_after_s = 0;
};

// "50M", "500K", "1.5G": bytes per second (powers of 1000), at least
// RATE_CAP_MIN_BYTES_PER_S; false with the reason in *error otherwise.
bool parse_rate(const char *text, uint64_t *bytes_per_s, std::string *error);
// "idle", "best-effort", "best-effort:N"; false with the reason otherwise.
bool parse_io_class(const char *text, IoClassChoice *choice, std::string *error);

// The state of one parse: the options so far and the modes asked for,
// before help and version win over them.
struct CliParse {
    CliOptions *options = nullptr;
    bool help = false;
    bool version = false;
    std::vector<CliMode> modes;
};
using CliOptionRow = OptionRow<CliParse>;

// The option table, in the order of --help.
std::span<const CliOptionRow> cli_option_rows();

// Fills *options from the command line. 0 on success; 1 on a usage error,
// with the reason in *error (one line, no program name, no newline).
int cli_options_parse(int argc, char *const argv[], CliOptions *options, std::string *error);

// "FIRST-LAST" in decimal; false with the reason in *error otherwise.
bool parse_sector_range(const char *text, SectorRange *range, std::string *error);

// The --help text; the --version line.
void cli_print_help(FILE *out);
void cli_print_version(FILE *out);
// "vardo-cli: REASON" and a pointer to --help, on out.
void cli_print_usage_error(FILE *out, const std::string &reason);
