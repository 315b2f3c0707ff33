// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include "base/option_values.h"

namespace {

// In the order of --help; a new option is a row here and its field in
// CursesOptions.
// One field of a row a line, as the rows are read:
// clang-format off
const CursesOptionRow curses_rows[] = {
    {.name = "report",
     .argument = OptionArgument::required,
     .metavar = "DIR",
     .help = "keep each test's report, bad-block list and surface\n"
             "picture in DIR, with SMART read before and after; while the\n"
             "test runs, its checkpoint every 10 s (see --resume)",
     .apply = [](const char *arg, CursesParse *p, std::string *error) {
         // The helper fills report_dir itself and its result is the row's result. The folder is
         // only tried later, in take_command_line, before the screen is taken.
         return option_parse_folder("report", arg, &p->options->report_dir, error);
     }},
    {.name = "queue-depth",
     .argument = OptionArgument::required,
     .metavar = "N|auto",
     .help = "up to N blocks (1 to 128) in flight at once (io_uring, a\n"
             "thread per block where the kernel refuses it); auto probes\n"
             "the first blocks and keeps the smallest depth within 5 % of\n"
             "the fastest. Default: 1, one block at a time",
     .apply = [](const char *arg, CursesParse *p, std::string *error) {
         // Parsed into a local first, so a refused value leaves queue_depth without a value. A
         // value given counts even when it equals the default: after --queue-depth 1 the optional
         // is set and curses_options_extend_screen returns true.
         int depth = 0;
         if (!option_parse_queue_depth(arg, &depth, error))
             return false;
         p->options->queue_depth = depth;
         return true;
     }},
    {.name = "write-cache",
     .help = "the write test writes through the drive's write cache and\n"
             "flushes it every 256 MiB and at the end (best with --verify)",
     .apply = [](const char *, CursesParse *p, std::string *) { return p->options->write_cache = true; }},
    {.name = "verify",
     .help = "the write test then reads the same blocks back, as its own\n"
             "phase on the screen; a block not as written is a mismatch",
     .apply = [](const char *, CursesParse *p, std::string *) { return p->options->verify = true; }},
    {.name = "pattern",
     .argument = OptionArgument::required,
     .metavar = "zeros|random",
     .help = "what the write test writes: zeros (the default), or random:\n"
             "data of a seed and each block's number, which no controller\n"
             "can compress; its read-back (--verify) checks every byte",
     .apply = [](const char *arg, CursesParse *p, std::string *error) {
         // The initial value is never stored by itself: the field is set only after a successful
         // parse. An explicit --pattern zeros therefore differs from no --pattern, because the
         // optional then holds a value.
         WritePattern pattern = WritePattern::zeros;
         if (!option_parse_pattern(arg, &pattern, error))
             return false;
         p->options->pattern = pattern;
         return true;
     }},
    {.name = "metrics",
     .argument = OptionArgument::required,
     .metavar = "DIR",
     .help = "update DIR/vardo.prom (node_exporter's textfile collector)\n"
             "while the test runs and at its end",
     .apply = [](const char *arg, CursesParse *p, std::string *error) {
         return option_parse_folder("metrics", arg, &p->options->metrics_dir, error);
     }},
    {.name = "max-errors",
     .argument = OptionArgument::required,
     .metavar = "N",
     .help = "stop the test at its N-th failing block",
     .apply = [](const char *arg, CursesParse *p, std::string *error) {
         // Written straight into the field, whose default of 0 means no limit when the option is
         // absent.
         return option_parse_max_errors(arg, &p->options->max_errors, error);
     }},
    {.name = "narrow",
     .argument = OptionArgument::required,
     .metavar = "all|none",
     .help = "after a read test, read each failing block again sector by\n"
             "sector (all), or none (the default here)",
     .apply = [](const char *arg, CursesParse *p, std::string *error) {
         // The optional records that --narrow was given at all, whichever word followed. Left out,
         // it reaches the test as 0 through value_or(0) in take_command_line.
         uint64_t limit = 0;
         if (!option_parse_narrow(arg, &limit, error))
             return false;
         p->options->narrow_limit = limit;
         return true;
     }},
    {.name = "resume",
     .argument = OptionArgument::required,
     .metavar = "REPORT.json",
     .help = "go on with the test of a kept report (a checkpoint of a run\n"
             "that was killed, an interrupted test) from its first block\n"
             "not done, on its disk (or the one DEVICE given): the test\n"
             "screen opens at once with the blocks done drawn",
     .apply = [](const char *arg, CursesParse *p, std::string *error) {
         // An empty resume_report means that --resume was not given, so an empty argument
         // (--resume=) has to be refused here or it would be silently ignored.
         if (*arg == '\0') {
             *error = "option '--resume' needs a report";
             return false;
         }
         // Only the path is kept here. The report is loaded by kept_test in main.cpp, after the
         // whole command line has been accepted.
         p->options->resume_report = arg;
         return true;
     }},
    {.name = "overview",
     .help = "beside the map of the latest blocks, the whole range in\n"
             "cells, each coloured by its slowest or failed block",
     .apply = [](const char *, CursesParse *p, std::string *) { return p->options->overview = true; }},
    {.name = "max-temp",
     .argument = OptionArgument::required,
     .metavar = "C",
     .help = "read the drive's temperature every 60 s during the test and\n"
             "pause it while the drive is at C degrees Celsius or hotter,\n"
             "going on once it is 5 degrees cooler; with --report or\n"
             "--metrics, the temperature is kept in them",
     .apply = [](const char *arg, CursesParse *p, std::string *error) {
         int celsius = 0;
         if (!option_parse_max_temp(arg, &celsius, error))
             return false;
         // Holding a value is what switches the watch on: take_command_line derives
         // watch_temperature from has_value().
         p->options->max_temp_c = celsius;
         return true;
     }},
    help_option_row<CursesParse>,
    version_option_row<CursesParse>,
};
// clang-format on

// The column of the options' help text in --help.
constexpr std::size_t help_column = 17;

}  // namespace

// The optionals are tested for holding a value, not for what they hold, so options given with
// their default values count too. max_temp_c is not among the conditions; take_command_line hands
// it to the test separately.
bool curses_options_extend_screen(const CursesOptions &o)
{
    return o.queue_depth || o.write_cache || o.verify || o.pattern || !o.metrics_dir.empty() || o.max_errors != 0 ||
           o.narrow_limit || !o.resume_report.empty() || o.overview;
}

// The span refers to the static table, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const CursesOptionRow> curses_option_rows() { return curses_rows; }

// Starts from default options, lets each row's apply function write its field, then settles the
// mode and checks what depends on several arguments together. After a return of 1, *options may be
// partly filled and is not to be used.
int curses_options_parse(int argc, char *const argv[], CursesOptions *options, std::string *error)
{
    *options = CursesOptions{};
    CursesParse parse;
    // The rows' apply functions write through this pointer, so it must be set before the table is
    // parsed.
    parse.options = options;
    OptionsGiven given;
    if (!parse_option_table<CursesParse>(argc, argv, curses_rows, &parse, &given,
                                         &options->devices, error))
        return 1;
    // Help is looked at before version, so with both given help is shown. Either one skips the
    // check of options against the mode; otherwise mode still has its default, interactive, when
    // it is checked.
    if (parse.help)
        options->mode = CursesMode::help;
    else if (parse.version)
        options->mode = CursesMode::version;
    else if (!check_option_modes<CursesParse>(curses_rows, given, options->mode, error))
        return 1;
    // With no DEVICE, resumed_disk in main.cpp looks for the report's disk by path or kernel name;
    // with one, it takes entry 0 of the list without comparing. Given two, it would take the first
    // and ignore the second, hence the refusal.
    if (!options->resume_report.empty() && options->devices.size() > 1) {
        *error = "--resume goes on with the test of one disk: give one DEVICE, or none for the report's";
        return 1;
    }
    return 0;
}

void curses_print_version(FILE *out) { print_program_version(out, "vardo-curses"); }

void curses_print_usage_error(FILE *out, const std::string &reason)
{
    print_usage_error(out, "vardo-curses", reason);
}

void curses_print_help(FILE *out)
{
    std::fputs(
        "Usage: vardo-curses [OPTION]... [DEVICE]...\n"
        "\n"
        "The full-screen disk checker: SMART attributes, a read test and a\n"
        "'write zeros' test with a live map of the disk.\n"
        "Without DEVICE the device menu lists the machine's whole disks; with\n"
        "DEVICEs (any block device path: /dev/nvme0n1, /dev/mmcblk0,\n"
        "/dev/disk/by-id/...) it lists those instead.\n"
        "\n",
        out);
    // The options' part of the help comes from the same rows the parser uses, so a new row appears
    // here without a change to the text above.
    print_option_table<CursesParse>(out, curses_rows, help_column);
}
