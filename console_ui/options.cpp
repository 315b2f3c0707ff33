// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "writers/badblocks_list.h"
#include "base/option_scan.h"
#include "version.h"

namespace {

// Every long option has a value above any character, and a short option is
// translated to it (short_option_id), so that a value below 256 in optopt
// always means a short option.
enum OptionId {
    OPT_HELP = 256,
    OPT_VERSION,
    OPT_QUIET,
    OPT_LIST,
    OPT_JSON,
    OPT_READ,
    OPT_WRITE_ZEROS,
    OPT_DESTROY,
    OPT_FORCE,
    OPT_RANGE,
    OPT_REPORT,
    OPT_FS_BLOCK_SIZE,
    OPT_NO_SMART,
    OPT_METRICS,
    OPT_PICTURE,
    OPT_VERIFY,
};

const option long_options[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"list", no_argument, nullptr, OPT_LIST},
    {"json", no_argument, nullptr, OPT_JSON},
    {"read", no_argument, nullptr, OPT_READ},
    {"write-zeros", no_argument, nullptr, OPT_WRITE_ZEROS},
    {"destroy", required_argument, nullptr, OPT_DESTROY},
    {"force", no_argument, nullptr, OPT_FORCE},
    {"range", required_argument, nullptr, OPT_RANGE},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"report", required_argument, nullptr, OPT_REPORT},
    {"fs-block-size", required_argument, nullptr, OPT_FS_BLOCK_SIZE},
    {"no-smart", no_argument, nullptr, OPT_NO_SMART},
    {"metrics", required_argument, nullptr, OPT_METRICS},
    {"picture", no_argument, nullptr, OPT_PICTURE},
    {"verify", no_argument, nullptr, OPT_VERIFY},
    {nullptr, 0, nullptr, 0},
};

// The leading ':' makes getopt_long return ':' for a missing argument and
// keeps it from printing messages of its own.
const char short_options[] = ":hVq";

int short_option_id(int id)
{
    switch (id) {
    case 'h':
        return OPT_HELP;
    case 'V':
        return OPT_VERSION;
    case 'q':
        return OPT_QUIET;
    }
    return id;
}

// The modes named on the command line, before help and version win over them.
struct Requested {
    bool help = false;
    bool version = false;
    std::vector<CliMode> modes;
};

const char *mode_option(CliMode mode)
{
    switch (mode) {
    case CliMode::list:
        return "--list";
    case CliMode::read:
        return "--read";
    case CliMode::write_zeros:
        return "--write-zeros";
    case CliMode::picture:
        return "--picture";
    default:
        return "";
    }
}

bool parse_sector(const char *begin, const char *end, uint64_t *sector);

bool apply_option(int id, const char *arg, CliOptions *options, Requested *requested,
                  std::string *error)
{
    switch (id) {
    case OPT_HELP:
        requested->help = true;
        return true;
    case OPT_VERSION:
        requested->version = true;
        return true;
    case OPT_LIST:
        requested->modes.push_back(CliMode::list);
        return true;
    case OPT_JSON:
        options->json = true;
        return true;
    case OPT_READ:
        requested->modes.push_back(CliMode::read);
        return true;
    case OPT_WRITE_ZEROS:
        requested->modes.push_back(CliMode::write_zeros);
        return true;
    case OPT_DESTROY:
        options->destroy.emplace_back(arg);
        return true;
    case OPT_FORCE:
        options->force = true;
        return true;
    case OPT_RANGE: {
        SectorRange range;
        if (!parse_sector_range(arg, &range, error))
            return false;
        options->range = range;
        return true;
    }
    case OPT_QUIET:
        options->quiet = true;
        return true;
    case OPT_REPORT:
        if (*arg == '\0') {
            *error = "option '--report' needs a folder";
            return false;
        }
        options->report_dir = arg;
        return true;
    case OPT_FS_BLOCK_SIZE: {
        uint64_t bytes = 0;
        if (!parse_sector(arg, arg + std::strlen(arg), &bytes) || !badblocks_block_size_valid(bytes)) {
            *error = std::string("--fs-block-size ") + arg +
                     ": expected a power of two from 1024 to 65536 (bytes)";
            return false;
        }
        options->fs_block_bytes = bytes;
        return true;
    }
    case OPT_NO_SMART:
        options->no_smart = true;
        return true;
    case OPT_METRICS:
        if (*arg == '\0') {
            *error = "option '--metrics' needs a folder";
            return false;
        }
        options->metrics_dir = arg;
        return true;
    case OPT_PICTURE:
        requested->modes.push_back(CliMode::picture);
        return true;
    case OPT_VERIFY:
        options->verify = true;
        return true;
    }
    *error = "internal error: option " + std::to_string(id) + " has no handler";
    return false;
}

bool is_test_mode(CliMode mode) { return mode == CliMode::read || mode == CliMode::write_zeros; }

bool check_combination(const CliOptions &options, std::string *error)
{
    const bool test = is_test_mode(options.mode);
    if (options.mode == CliMode::picture && options.devices.size() != 2) {
        *error = "--picture needs REPORT.json OUT.svg";
        return false;
    }
    if (!test && options.mode != CliMode::picture && !options.devices.empty()) {
        *error = "a device (" + options.devices.front() +
                 ") was given without --read or --write-zeros";
        return false;
    }
    if (test && options.devices.empty()) {
        *error = std::string(mode_option(options.mode)) + " needs at least one DEVICE";
        return false;
    }
    if (options.mode != CliMode::write_zeros && !options.destroy.empty()) {
        *error = "--destroy is only for --write-zeros";
        return false;
    }
    if (options.mode != CliMode::write_zeros && options.force) {
        *error = "--force is only for --write-zeros";
        return false;
    }
    if (options.mode != CliMode::write_zeros && options.verify) {
        *error = "--verify is only for --write-zeros";
        return false;
    }
    if (!test && options.range) {
        *error = "--range needs --read or --write-zeros";
        return false;
    }
    if (!test && options.quiet) {
        *error = "--quiet needs --read or --write-zeros";
        return false;
    }
    if (options.mode != CliMode::list && !test && options.json) {
        *error = "--json needs --list, --read or --write-zeros";
        return false;
    }
    if (!test && !options.report_dir.empty()) {
        *error = "--report needs --read or --write-zeros";
        return false;
    }
    if (options.fs_block_bytes && options.report_dir.empty()) {
        *error = "--fs-block-size needs --report (it is the unit of the bad-block list)";
        return false;
    }
    if (!test && options.no_smart) {
        *error = "--no-smart needs --read or --write-zeros";
        return false;
    }
    if (!test && !options.metrics_dir.empty()) {
        *error = "--metrics needs --read or --write-zeros";
        return false;
    }
    return true;
}

bool parse_sector(const char *begin, const char *end, uint64_t *sector)
{
    if (begin == end)
        return false;
    uint64_t value = 0;
    for (const char *p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *sector = value;
    return true;
}

}  // namespace

bool parse_sector_range(const char *text, SectorRange *range, std::string *error)
{
    const char *dash = std::strchr(text, '-');
    SectorRange parsed;
    if (dash == nullptr || !parse_sector(text, dash, &parsed.first_sector) ||
        !parse_sector(dash + 1, dash + std::strlen(dash), &parsed.last_sector)) {
        *error = std::string("--range ") + text +
                 ": expected FIRST-LAST, two sector numbers (512-byte sectors) such as 0-2047";
        return false;
    }
    if (parsed.first_sector > parsed.last_sector) {
        *error = std::string("--range ") + text + ": the first sector is after the last";
        return false;
    }
    *range = parsed;
    return true;
}

int cli_options_parse(int argc, char *const argv[], CliOptions *options, std::string *error)
{
    *options = CliOptions{};
    Requested requested;
    const OptionHandler handle = [&](int id, const char *arg, std::string *why) {
        return apply_option(short_option_id(id), arg, options, &requested, why);
    };
    if (!option_scan(argc, argv, short_options, long_options, handle, &options->devices, error))
        return 1;

    if (requested.help) {
        options->mode = CliMode::help;
        return 0;
    }
    if (requested.version) {
        options->mode = CliMode::version;
        return 0;
    }
    for (CliMode mode : requested.modes) {
        if (options->mode != CliMode::interactive && options->mode != mode) {
            *error = std::string(mode_option(options->mode)) + " and " + mode_option(mode) +
                     " cannot be used together";
            return 1;
        }
        options->mode = mode;
    }
    if (!check_combination(*options, error))
        return 1;
    if (options->mode == CliMode::picture) {
        options->picture_report = options->devices[0];
        options->picture_svg = options->devices[1];
        options->devices.clear();
    }
    return 0;
}

void cli_print_version(FILE *out) { std::fprintf(out, "vardo-cli, VARDO rev. %s\n", VARDO_REVISION); }

void cli_print_usage_error(FILE *out, const std::string &reason)
{
    std::fprintf(out, "vardo-cli: %s\nTry 'vardo-cli --help' for more information.\n",
                 reason.c_str());
}

void cli_print_help(FILE *out)
{
    std::fputs(
        "Usage: vardo-cli                     (interactive: numbered prompts)\n"
        "       vardo-cli --list [--json]\n"
        "       vardo-cli --read [OPTION]... DEVICE...\n"
        "       vardo-cli --write-zeros [OPTION]... DEVICE... --destroy DEVICE...\n"
        "       vardo-cli --picture REPORT.json OUT.svg\n"
        "\n"
        "Tests disks block by block (64 KiB, direct I/O), timing every block.\n"
        "Several DEVICEs are tested at the same time, one worker per disk. A DEVICE\n"
        "is any block device path (/dev/sdb, /dev/nvme0n1, /dev/disk/by-id/...).\n"
        "\n"
        "  --list             list the machine's whole disks\n"
        "  --json             with --list: one JSON array instead of a table; with a\n"
        "                     test: each disk's report as one JSON line on standard\n"
        "                     output as it finishes (the summary then on standard error)\n"
        "  --read             read every block of each DEVICE\n"
        "  --write-zeros      overwrite every block of each DEVICE with zeros,\n"
        "                     DESTROYING ALL DATA on it\n"
        "  --destroy DEVICE   confirm the write test of DEVICE; needed once for every\n"
        "                     DEVICE of --write-zeros (the same device, by number)\n"
        "  --force            write over a partition table or file system signature;\n"
        "                     without it such a disk is refused\n"
        "  --verify           with --write-zeros: then read the same blocks back; a block\n"
        "                     that is not as written (zeros, and a stamp of the check's\n"
        "                     own in at most 64 blocks, which finds a disk whose capacity\n"
        "                     wraps around) is a mismatch, and the disk is failing\n"
        "  --range FIRST-LAST test only 512-byte sectors FIRST to LAST (inclusive),\n"
        "                     widened to whole 64 KiB blocks\n"
        "  --report DIR       keep each disk's report as DIR/NAME-YYYYMMDDTHHMMSSZ-TEST.json,\n"
        "                     its bad-block list (for e2fsck -l, mke2fs -l) beside it as\n"
        "                     .badblocks and its surface picture as .svg\n"
        "  --fs-block-size N  the unit of the bad-block list in bytes: 1024 ... 65536\n"
        "                     (default 4096)\n"
        "  --no-smart         do not read SMART (smartctl) before and after the test\n"
        "  --metrics DIR      after each disk, update DIR/vardo.prom, the Prometheus metrics\n"
        "                     of the latest test of every disk, for node_exporter's\n"
        "                     textfile collector\n"
        "  -q, --quiet        no progress on standard error\n"
        "  --picture REPORT.json OUT.svg\n"
        "                     draw the surface picture of a kept JSON report again,\n"
        "                     as SVG to OUT.svg\n"
        "  -h, --help         show this help and exit\n"
        "  -V, --version      show the version and exit\n"
        "\n"
        "Progress goes to standard error, one summary per disk to standard output.\n"
        "\n"
        "Verdict of each disk:\n"
        "  healthy      every block done, no error, no block of 500 ms or more\n"
        "  weak         no error, but at least one block took 500 ms or more, or\n"
        "               SMART shows reallocated or pending sectors\n"
        "  failing      at least one block failed, or a SMART failure counter rose\n"
        "               during the test, or SMART's overall health is failed\n"
        "  interrupted  stopped (Ctrl+C, SIGTERM, SIGHUP, SIGQUIT) before the end,\n"
        "               no error so far\n"
        "\n"
        "Exit status:\n"
        "  0  every disk healthy\n"
        "  1  usage error, or a disk could not be tested (not found, in use, refused)\n"
        "  2  at least one disk failing\n"
        "  3  at least one disk weak (and none worse)\n"
        "  4  interrupted (and no disk failing or untested)\n"
        "When several apply, the status is the first of 2, 1, 4, 3, 0 that does.\n",
        out);
}
