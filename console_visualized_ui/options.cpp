// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include <getopt.h>

#include "base/option_scan.h"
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

}  // namespace

int curses_options_parse(int argc, char *const argv[], CursesOptions *options, std::string *error)
{
    *options = CursesOptions{};
    Requested requested;
    const OptionHandler handle = [&](int id, const char *arg, std::string *why) {
        return apply_option(short_option_id(id), arg, options, &requested, why);
    };
    if (!option_scan(argc, argv, short_options, long_options, handle, &options->devices, error))
        return 1;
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
        "Usage: vardo-curses [OPTION]... [DEVICE]...\n"
        "\n"
        "The full-screen disk checker: SMART attributes, a read test and a\n"
        "'write zeros' test with a live map of the disk.\n"
        "Without DEVICE the device menu lists the machine's whole disks; with\n"
        "DEVICEs (any block device path: /dev/nvme0n1, /dev/mmcblk0,\n"
        "/dev/disk/by-id/...) it lists those instead.\n"
        "\n"
        "  --report DIR   keep each test's report, bad-block list and surface\n"
        "                 picture in DIR, with SMART read before and after\n"
        "  -h, --help     show this help and exit\n"
        "  -V, --version  show the version and exit\n",
        out);
}
