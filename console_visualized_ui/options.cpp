// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"


namespace {

// In the order of --help; a new option is a row here and its field in
// CursesOptions.
const CursesOptionRow curses_rows[] = {
    {.name = "report",
     .argument = OptionArgument::required,
     .metavar = "DIR",
     .help = "keep each test's report, bad-block list and surface\n"
             "picture in DIR, with SMART read before and after",
     .apply = [](const char *arg, CursesParse *p, std::string *error) {
         // Given as --report= the argument is empty; stored as it is, it would mean that no report
         // is wanted, and the tests would run without keeping one.
         if (*arg == '\0') {
             *error = "option '--report' needs a folder";
             return false;
         }
         // Only stored here; main checks that the folder is usable before the screen is taken.
         p->options->report_dir = arg;
         return true;
     }},
    help_option_row<CursesParse>,
    version_option_row<CursesParse>,
};

// The column of the options' help text in --help.
constexpr std::size_t help_column = 17;

}  // namespace

std::span<const CursesOptionRow> curses_option_rows() { return curses_rows; }

// Operands go straight into options->devices and the rest through parse, so *options is reset
// first and a reused struct carries nothing over.
int curses_options_parse(int argc, char *const argv[], CursesOptions *options, std::string *error)
{
    *options = CursesOptions{};
    CursesParse parse;
    parse.options = options;
    OptionsGiven given;
    if (!parse_option_table<CursesParse>(argc, argv, curses_rows, &parse, &given,
                                         &options->devices, error))
        return 1;
    // Help is tested before version, so help wins when both are given. Either one skips the mode
    // check, which therefore runs only while the mode is still the default, interactive.
    if (parse.help)
        options->mode = CursesMode::help;
    else if (parse.version)
        options->mode = CursesMode::version;
    else if (!check_option_modes<CursesParse>(curses_rows, given, options->mode, error))
        return 1;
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
    // The parser reads the same rows, so an option added to the table is both accepted and listed.
    print_option_table<CursesParse>(out, curses_rows, help_column);
}
