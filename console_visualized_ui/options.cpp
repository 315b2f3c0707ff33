// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include <getopt.h>

#include "version.h"

namespace {

// Every long option has a value above any character, and a short option is
// translated to it (short_option_id), so that a value below 256 in optopt
// always means a short option.
enum OptionId {
    OPT_HELP = 256,
    OPT_VERSION,
    OPT_REPORT,
};

const option long_options[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"report", required_argument, nullptr, OPT_REPORT},
    {nullptr, 0, nullptr, 0},
};

// The leading ':' makes getopt_long return ':' for a missing argument and
// keeps it from printing messages of its own.
const char short_options[] = ":hV";

int short_option_id(int id)
{
    switch (id) {
    case 'h':
        return OPT_HELP;
    case 'V':
        return OPT_VERSION;
    }
    return id;
}

struct Requested {
    bool help = false;
    bool version = false;
};

bool apply_option(int id, const char *value, CursesOptions *options, Requested *requested,
                  std::string *error)
{
    switch (id) {
    case OPT_REPORT:
        if (*value == '\0') {
            *error = "option '--report' needs a folder";
            return false;
        }
        options->report_dir = value;
        return true;
    case OPT_HELP:
        requested->help = true;
        return true;
    case OPT_VERSION:
        requested->version = true;
        return true;
    }
    *error = "internal error: option " + std::to_string(id) + " has no handler";
    return false;
}

// As in vardo-cli: optopt is a short option's character, a misused long
// option's value (256 or more), or 0 for an unknown long option; for a long
// option the element just passed is argv[optind - 1].
std::string offending_option(char *const argv[], int index, int opt)
{
    if (opt > 0 && opt < 256)
        return std::string("'-") + static_cast<char>(opt) + "'";
    return std::string("'") + argv[index] + "'";
}

}  // namespace

int curses_options_parse(int argc, char *const argv[], CursesOptions *options, std::string *error)
{
    *options = CursesOptions{};
    Requested requested;
    // 0 rather than 1: glibc then also resets its state from a previous parse.
    optind = 0;
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (id == -1)
            break;
        if (id == '?') {
            const std::string what = offending_option(argv, optind - 1, optopt);
            *error = optopt >= 256 ? "option " + what + " takes no argument"
                                   : "unknown option " + what;
            return 1;
        }
        if (id == ':') {
            *error = "option " + offending_option(argv, optind - 1, optopt) + " needs an argument";
            return 1;
        }
        if (!apply_option(short_option_id(id), optarg, options, &requested, error))
            return 1;
    }
    for (int i = optind; i < argc; ++i)
        options->devices.emplace_back(argv[i]);
    if (requested.help)
        options->mode = CursesMode::help;
    else if (requested.version)
        options->mode = CursesMode::version;
    return 0;
}

void curses_print_version(FILE *out)
{
    std::fprintf(out, "vardo-curses, VARDO rev. %s\n", VARDO_REVISION);
}

void curses_print_usage_error(FILE *out, const std::string &reason)
{
    std::fprintf(out, "vardo-curses: %s\nTry 'vardo-curses --help' for more information.\n",
                 reason.c_str());
}

void curses_print_help(FILE *out)
{
    std::fputs(
        "Usage: vardo-curses [DEVICE]...\n"
        "\n"
        "The full-screen disk checker: SMART attributes, a read test and a\n"
        "'write zeros' test with a live map of the disk.\n"
        "Without DEVICE the device menu lists the machine's whole disks; with\n"
        "DEVICEs (any block device path: /dev/nvme0n1, /dev/mmcblk0,\n"
        "/dev/disk/by-id/...) it lists those instead.\n"
        "\n"
        "  --report DIR   keep each test's report and bad-block list in DIR\n"
        "  -h, --help     show this help and exit\n"
        "  -V, --version  show the version and exit\n",
        out);
}
