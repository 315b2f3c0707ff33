// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/option_values.h"
#include "libdiskprobe.h"
#include "session/rate_cap.h"
#include "writers/badblocks_list.h"

namespace {

// The option's spelling for error messages about a mode. Help and version return from the parser
// before such a message can be made, and interactive has no option, so these get an empty string.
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
    case CliMode::rewrite:
        return "--rewrite-failing";
    case CliMode::html:
        return "--html";
    case CliMode::patrol:
        return "--patrol";
    default:
        return "";
    }
}

// Declared ahead of its definition because the number options below share it: despite its name it
// reads a block size, seconds or days as well as a sector.
bool parse_sector(const char *begin, const char *end, uint64_t *sector);

// One day in seconds, the largest value --slow-fails takes; the limit itself is accepted.
constexpr uint64_t SLOW_FAILS_MAX_S = 86400;

// Turns one bool field of CliOptions into a function with the signature of a row's apply, so a
// plain flag needs no function of its own. The unused parameters are the argument and the error
// text: a flag has neither.
template <bool CliOptions::*Flag>
bool set_option(const char *, CliParse *parse, std::string *)
{
    parse->options->*Flag = true;
    return true;
}

// The mode is queued, not set, so that cli_options_parse can compare the requests once the
// arguments are read. With --read --list both are in the queue and the pair is refused; --read
// twice is the same mode and passes.
template <CliMode Mode>
bool request_mode(const char *, CliParse *parse, std::string *)
{
    parse->modes.push_back(Mode);
    return true;
}

// A folder's option: an empty name would mean the working folder by accident.
bool take_folder(const char *option, const char *arg, std::string *dir, std::string *error)
{
    // The option's name is passed along without its dashes, for the error text; --report and
    // --metrics share this function and differ in the name and the field.
    return option_parse_folder(option, arg, dir, error);
}

bool take_range(const char *arg, CliParse *parse, std::string *error)
{
    // Parsed into a local first, so a refused range leaves the options' own field as it was.
    SectorRange range;
    if (!parse_sector_range(arg, &range, error))
        return false;
    parse->options->range = range;
    return true;
}

bool take_fs_block_size(const char *arg, CliParse *parse, std::string *error)
{
    uint64_t bytes = 0;
    // The end pointer is the end of the argument, so all of it must be digits: 4096 goes on to the
    // size check, while 4k fails at the k. The second test refuses numbers that are no valid unit
    // for the bad-block list.
    if (!parse_sector(arg, arg + std::strlen(arg), &bytes) || !badblocks_block_size_valid(bytes)) {
        *error = std::string("--fs-block-size ") + arg +
                 ": expected a power of two from 1024 to 65536 (bytes)";
        return false;
    }
    parse->options->fs_block_bytes = bytes;
    return true;
}

bool take_max_errors(const char *arg, CliParse *parse, std::string *error)
{
    // The parser writes straight into the field; its result tells whether the value may be used.
    return option_parse_max_errors(arg, &parse->options->max_errors, error);
}

bool take_slow_fails(const char *arg, CliParse *parse, std::string *error)
{
    uint64_t seconds = 0;
    // Zero is refused because every block takes 0 seconds or longer, which would make each disk
    // failing. 1 and 86400 pass, 86401 does not.
    if (!parse_sector(arg, arg + std::strlen(arg), &seconds) || seconds == 0 || seconds > SLOW_FAILS_MAX_S) {
        *error = std::string("--slow-fails ") + arg + ": expected a number of seconds from 1 to " +
                 std::to_string(SLOW_FAILS_MAX_S);
        return false;
    }
    parse->options->slow_fails_s = seconds;
    return true;
}

bool take_max_temp(const char *arg, CliParse *parse, std::string *error)
{
    int celsius = 0;
    // The local keeps the field unset on a refused value; an unset field stands for the drive's
    // own limit, as the help text says.
    if (!option_parse_max_temp(arg, &celsius, error))
        return false;
    parse->options->max_temp_c = celsius;
    return true;
}

bool take_narrow(const char *arg, CliParse *parse, std::string *error)
{
    // Both words, all and none, end up as one limit on how many failing blocks are read again, so
    // the code after the parser has a single field to look at.
    return option_parse_narrow(arg, &parse->options->narrow_limit, error);
}

bool take_smart_test(const char *arg, CliParse *parse, std::string *error)
{
    // The lookup gives an empty result for a word it does not know. It is stored before it is
    // tested, so on failure the field is empty and the false return must end the parsing.
    parse->options->smart_test = selftest_kind_of(arg);
    if (!parse->options->smart_test) {
        *error = std::string("--smart-test ") + arg + ": expected short or long";
        return false;
    }
    return true;
}

bool take_queue_depth(const char *arg, CliParse *parse, std::string *error)
{
    int depth = 0;
    // auto and a number share one int here; the option parser turns the word into a value of its
    // own, and a refused argument leaves the field unset.
    if (!option_parse_queue_depth(arg, &depth, error))
        return false;
    parse->options->queue_depth = depth;
    return true;
}

bool take_pattern(const char *arg, CliParse *parse, std::string *error)
{
    // The start value is a placeholder that is overwritten on success; a refused word returns
    // before it can reach the options.
    WritePattern pattern = WritePattern::zeros;
    if (!option_parse_pattern(arg, &pattern, error))
        return false;
    parse->options->pattern = pattern;
    return true;
}

bool take_max_rate(const char *arg, CliParse *parse, std::string *error)
{
    // The rate is kept in bytes per second, whatever suffix it was given with: 50M arrives in the
    // field as 50000000.
    return parse_rate(arg, &parse->options->max_rate_bytes_per_s, error);
}

bool take_io_class(const char *arg, CliParse *parse, std::string *error)
{
    // Class and level travel together in one choice, so a class cannot be stored without the level
    // that goes with it.
    IoClassChoice choice;
    if (!parse_io_class(arg, &choice, error))
        return false;
    parse->options->io_class = choice;
    return true;
}

// A year: a patrol that waits longer between its passes patrols nothing.
constexpr uint64_t NEW_PASS_AFTER_MAX_DAYS = 366;

bool take_new_pass_after(const char *arg, CliParse *parse, std::string *error)
{
    uint64_t days = 0;
    // Unlike --slow-fails, 0 is accepted here: it means a new pass at each start. 366 is the last
    // value that passes.
    if (!parse_sector(arg, arg + std::strlen(arg), &days) || days > NEW_PASS_AFTER_MAX_DAYS) {
        *error = std::string("--new-pass-after ") + arg + ": expected a number of days from 0 to " +
                 std::to_string(NEW_PASS_AFTER_MAX_DAYS);
        return false;
    }
    // Kept in seconds: 7 days become 604800. The limit above bounds the product at 31622400, so
    // the multiplication cannot overflow.
    parse->options->new_pass_after_s = days * 86400;
    return true;
}

// These sets say in which modes a row's option may be given, and check_option_modes holds the
// command line against them. A new mode has to be added to each set whose options it takes, or
// those options are refused with it.
constexpr ModeSet test_modes = mode_set(CliMode::read, CliMode::write_zeros);
// The options of a test that a patrol takes as well.
constexpr ModeSet tests_and_patrol = test_modes | mode_set(CliMode::patrol);
// For options that make sense only while reading: a zero-fill is left out, so --max-rate with
// --write-zeros is refused.
constexpr ModeSet reading_modes = mode_set(CliMode::read, CliMode::patrol);
// For options that change how or what a zero-fill writes. A rewrite also writes to a disk but
// takes none of these, hence the wider set below for --destroy.
constexpr ModeSet write_mode = mode_set(CliMode::write_zeros);
// What writes to a disk: --destroy confirms it.
constexpr ModeSet writing_modes = mode_set(CliMode::write_zeros, CliMode::rewrite);

// In the order of --help. A new option is one row here and its field in
// CliOptions; `modes` and `refusal` say where it may be given.
// One field of a row a line, as the rows are read:
// clang-format off
const CliOptionRow cli_rows[] = {
    {.name = "list",
     .help = "list the machine's whole disks",
     .apply = request_mode<CliMode::list>},
    {.name = "json",
     .help = "with --list: one JSON array instead of a table; with a\n"
             "test: each disk's report as one JSON line on standard\n"
             "output as it finishes (the summary then on standard error)",
     .modes = mode_set(CliMode::list, CliMode::read, CliMode::write_zeros),
     .refusal = "--json needs --list, --read or --write-zeros",
     .apply = set_option<&CliOptions::json>},
    {.name = "read",
     .help = "read every block of each DEVICE",
     .apply = request_mode<CliMode::read>},
    {.name = "write-zeros",
     .help = "overwrite every block of each DEVICE with zeros,\n"
             "DESTROYING ALL DATA on it",
     .apply = request_mode<CliMode::write_zeros>},
    {.name = "destroy",
     .argument = OptionArgument::required,
     .metavar = "DEVICE",
     .help = "confirm the write test of DEVICE; needed once for every\n"
             "DEVICE of --write-zeros (the same device, by number)",
     .modes = writing_modes,
     .refusal = "--destroy is only for --write-zeros and --rewrite-failing",
     .apply = [](const char *arg, CliParse *p, std::string *) {
         // Each --destroy adds a device to the list and replaces none, so a write test of three
         // disks can confirm all three. A rewrite asks for exactly one, which check_operands
         // counts.
         p->options->destroy.emplace_back(arg);
         return true;
     }},
    {.name = "force",
     .help = "write over a partition table or file system signature;\n"
             "without it such a disk is refused",
     .modes = write_mode,
     .refusal = "--force is only for --write-zeros",
     .apply = set_option<&CliOptions::force>},
    {.name = "verify",
     .help = "with --write-zeros: then read the same blocks back; a block\n"
             "that is not as written (zeros, and a stamp of the check's\n"
             "own in at most 64 blocks, which finds a disk whose capacity\n"
             "wraps around) is a mismatch, and the disk is failing; not\n"
             "healthy unless all is read back. With --resume: go on with\n"
             "the kept test's read-back too (it must have asked for it)",
     .modes = write_mode,
     .refusal = "--verify is only for --write-zeros",
     .apply = set_option<&CliOptions::verify>},
    {.name = "pattern",
     .argument = OptionArgument::required,
     .metavar = "zeros|random",
     .help = "with --write-zeros: what each block is written with:\n"
             "zeros (the default), or random: data made from a seed\n"
             "of the run and the block's number, which no controller\n"
             "can compress or deduplicate. Its read-back (--verify)\n"
             "makes it again, checks every byte and names the block\n"
             "whose data it finds in a wrong place (a wrap, a remap)",
     .modes = write_mode,
     .refusal = "--pattern is only for --write-zeros",
     .apply = take_pattern},
    {.name = "queue-depth",
     .argument = OptionArgument::required,
     .metavar = "N|auto",
     .help = "up to N blocks (1 to 128) in flight on each disk at once\n"
             "(io_uring; a thread per block where the kernel refuses\n"
             "it); auto probes the first blocks at 1, 4, 16 and 32 and\n"
             "keeps the smallest depth within 5 % of the fastest. Each\n"
             "block is a request of its own; its time is then its\n"
             "service time, from the later of its submission and the\n"
             "last completion before it of a block submitted earlier.\n"
             "With --verify the read-back reads at the same depth (auto:\n"
             "the zero-fill's choice). Default: 1, one block at a time",
     .modes = tests_and_patrol,
     .refusal = "--queue-depth needs --read or --write-zeros",
     .apply = take_queue_depth},
    {.name = "write-cache",
     .help = "with --write-zeros: write through the drive's write cache\n"
             "(no O_DSYNC) and flush it every 256 MiB and at the end; a\n"
             "block's time is then its transfer to the cache, and a\n"
             "failed flush fails every block it covered. Best with\n"
             "--verify, whose read-back is the proof",
     .modes = write_mode,
     .refusal = "--write-cache is only for --write-zeros",
     .apply = set_option<&CliOptions::write_cache>},
    {.name = "max-rate",
     .argument = OptionArgument::required,
     .metavar = "RATE",
     .help = "read at most RATE per second on each disk (50M: 50 MB/s;\n"
             "K, M, G are powers of 1000; at least 64K), each block\n"
             "submitted at its own moment (never more than 2 ms ahead\n"
             "of the rate); a block's time is still its own transfer.\n"
             "Works under any I/O scheduler",
     .modes = reading_modes,
     .refusal = "--max-rate needs --read or --patrol",
     .apply = take_max_rate},
    {.name = "io-class",
     .argument = OptionArgument::required,
     .metavar = "CLASS",
     .help = "the I/O priority of each disk's worker (ioprio_set):\n"
             "idle (served when the disk is otherwise idle) or\n"
             "best-effort[:N] (N 0 first to 7 last, default 4); only a\n"
             "scheduler that honours priorities acts on it (bfq;\n"
             "mq-deadline the classes), not none. --patrol: idle",
     .modes = reading_modes,
     .refusal = "--io-class needs --read or --patrol",
     .apply = take_io_class},
    {.name = "patrol",
     .help = "patrol read of each DEVICE, a disk in service: a read test\n"
             "that keeps its place in /var/lib/vardo/patrol (a file per\n"
             "disk by its WWN or serial), so that the next start goes on\n"
             "where a stop, a kill or a reboot left it; a complete pass\n"
             "is kept there as KEY-YYYYMMDDTHHMMSSZ.json and the next\n"
             "start begins a new one. Default --io-class idle and\n"
             "--queue-depth auto",
     .apply = request_mode<CliMode::patrol>},
    {.name = "new-pass-after",
     .argument = OptionArgument::required,
     .metavar = "DAYS",
     .help = "with --patrol: begin a disk's new pass only once its last\n"
             "complete pass began DAYS or more ago; a start before that\n"
             "goes on with an unfinished pass only (a timer that also\n"
             "fires at boot). Default 0: at every start",
     .modes = mode_set(CliMode::patrol),
     .refusal = "--new-pass-after is only for --patrol",
     .apply = take_new_pass_after},
    {.name = "range",
     .argument = OptionArgument::required,
     .metavar = "FIRST-LAST",
     .help = "test only 512-byte sectors FIRST to LAST (inclusive),\n"
             "widened to whole 64 KiB blocks (128 sectors): the sectors\n"
             "really read or zeroed are said at the start",
     .modes = test_modes,
     .refusal = "--range needs --read or --write-zeros",
     .apply = take_range},
    {.name = "report",
     .argument = OptionArgument::required,
     .metavar = "DIR",
     .help = "keep each disk's report as DIR/NAME-YYYYMMDDTHHMMSSZ-TEST.json,\n"
             "its bad-block list (for e2fsck -l, mke2fs -l) beside it as\n"
             ".badblocks and its surface picture as .svg (a rewrite's\n"
             "as NAME-YYYYMMDDTHHMMSSZ-rewrite.json); DIR is refused when\n"
             "it is reached through a symbolic link, is another user's or\n"
             "others may write it without the sticky bit",
     .modes = test_modes | mode_set(CliMode::rewrite),
     .refusal = "--report needs --read or --write-zeros",
     .apply = [](const char *arg, CliParse *p, std::string *error) {
         // A lambda because take_folder needs two things that a row's apply does not receive: the
         // option's name for the message and the field to fill.
         return take_folder("report", arg, &p->options->report_dir, error);
     }},
    {.name = "fs-block-size",
     .argument = OptionArgument::required,
     .metavar = "N",
     .help = "the unit of the bad-block list in bytes: 1024 ... 65536\n"
             "(default 4096)",
     .needs = "report",
     .refusal = "--fs-block-size needs --report (it is the unit of the bad-block list)",
     .apply = take_fs_block_size},
    {.name = "no-smart",
     .help = "do not read SMART (smartctl) before and after the test",
     .modes = tests_and_patrol | mode_set(CliMode::rewrite),
     .refusal = "--no-smart needs --read or --write-zeros",
     .apply = set_option<&CliOptions::no_smart>},
    {.name = "narrow",
     .argument = OptionArgument::required,
     .metavar = "all|none",
     .help = "after a read test, read each failing block again sector by\n"
             "sector to find its failing sectors: every failing block, or\n"
             "none (default: the first 256)",
     .modes = reading_modes,
     .refusal = "--narrow is only for --read",
     .apply = take_narrow},
    {.name = "smart-test",
     .argument = OptionArgument::required,
     .metavar = "short|long",
     .help = "first run the drive's own SMART self-test (smartctl -t) on\n"
             "every DEVICE at once and follow it; a failed self-test makes\n"
             "the disk failing; Ctrl+C aborts it in the drive (smartctl -X)",
     .modes = test_modes,
     .refusal = "--smart-test needs --read or --write-zeros",
     .apply = take_smart_test},
    {.name = "metrics",
     .argument = OptionArgument::required,
     .metavar = "DIR",
     .help = "after each disk, update DIR/vardo.prom, the Prometheus metrics\n"
             "of the latest test of every disk, for node_exporter's\n"
             "textfile collector (DIR refused as for --report)",
     .modes = tests_and_patrol,
     .refusal = "--metrics needs --read or --write-zeros",
     .apply = [](const char *arg, CliParse *p, std::string *error) {
         // The same adapter as for --report, with the metrics folder as its target.
         return take_folder("metrics", arg, &p->options->metrics_dir, error);
     }},
    {.name = "max-errors",
     .argument = OptionArgument::required,
     .metavar = "N",
     .help = "stop a disk's test at its N-th failing block, at any depth\n"
             "and in every pass (the blocks not reached, and those in\n"
             "flight after it, stay untested); a disk that stops\n"
             "answering is stopped in any case",
     .modes = tests_and_patrol,
     .refusal = "--max-errors needs --read or --write-zeros",
     .apply = take_max_errors},
    {.name = "slow-fails",
     .argument = OptionArgument::required,
     .metavar = "SECONDS",
     .help = "a block that takes SECONDS or longer makes its disk failing\n"
             "(a drive meant for RAID: its controller drops a drive after\n"
             "about 7 s of error recovery). Default: the kernel's command\n"
             "timeout for the disk (sysfs device/timeout, else 30 s)",
     .modes = tests_and_patrol,
     .refusal = "--slow-fails needs --read or --write-zeros",
     .apply = take_slow_fails},
    {.name = "max-temp",
     .argument = OptionArgument::required,
     .metavar = "C",
     .help = "pause a disk's test while its drive is at C degrees Celsius\n"
             "or hotter, going on once it is 5 degrees cooler. Default: the\n"
             "drive's own critical temperature (hwmon temp1_crit, else its\n"
             "SMART limit); the temperature is read every 60 s in any case",
     .modes = test_modes,
     .refusal = "--max-temp needs --read or --write-zeros",
     .apply = take_max_temp},
    {.name = "check-only",
     .help = "with a test: check each DEVICE as the test would (it exists,\n"
             "is a block device, no other vardo run tests it, and for\n"
             "--write-zeros it is confirmed, not in use and holds no\n"
             "signature unless --force), say what would be run and test\n"
             "nothing; status 0 when every DEVICE would be tested, else 1",
     .modes = test_modes,
     .refusal = "--check-only needs --read or --write-zeros",
     .apply = set_option<&CliOptions::check_only>},
    {.name = "resume",
     .argument = OptionArgument::required,
     .metavar = "REPORT.json",
     .help = "go on with the test of a kept report (a checkpoint of a run\n"
             "that was killed, an interrupted or stopped test) from its\n"
             "first block not done: only a report vardo sealed on this\n"
             "machine, of the same disk (model, serial, WWN, size,\n"
             "sector size; see --same-disk), over the same range; one\n"
             "report of it all.\n"
             "DEVICE may be left out: the report's own disk is tested.\n"
             "Given once a report, a batch's tests go on together (no\n"
             "DEVICE, or one a report in their order)",
     .modes = test_modes,
     .refusal = "--resume needs --read or --write-zeros",
     .apply = [](const char *arg, CliParse *p, std::string *error) {
         // An empty argument, as an unset shell variable in quotes gives, is refused here, before
         // it can count as a report and let the test go without a DEVICE.
         if (*arg == '\0') {
             *error = "option '--resume' needs a report";
             return false;
         }
         // Appended in the order given. That order matters: with several reports, the first DEVICE
         // belongs to the first report, the second to the second.
         p->options->resume_reports.emplace_back(arg);
         return true;
     }},
    {.name = "same-disk",
     .help = "with --resume or --rewrite-failing: the disk is the report's\n"
             "although neither knows a serial or WWN and its kernel name\n"
             "or device number is not the report's (a disk moved to\n"
             "another port); without it such a disk is refused",
     .modes = test_modes | mode_set(CliMode::rewrite),
     .refusal = "--same-disk needs --resume or --rewrite-failing",
     .apply = set_option<&CliOptions::same_disk>},
    {.name = "quiet",
     .short_name = 'q',
     .help = "no progress on standard error, nor the Report: lines",
     .modes = tests_and_patrol,
     .refusal = "--quiet needs --read or --write-zeros",
     .apply = set_option<&CliOptions::quiet>},
    {.name = "rewrite-failing",
     .argument = OptionArgument::required,
     .metavar = "REPORT.json",
     .help = "read again each failing sector that a read test's report\n"
             "of the disk lists (see --narrow), write zeros only over one\n"
             "that still fails and read it back: a drive reallocates a\n"
             "pending sector when it is written. Needs --destroy DEVICE,\n"
             "the report's disk (as for --resume: a sealed report of it);\n"
             "a sector that reads well and every other byte stay as they are",
     .apply = [](const char *arg, CliParse *p, std::string *) {
         // This option is a mode and carries a value at once, so request_mode would not do: the
         // path is stored and the mode queued. A second mode beside it is then refused like any
         // other pair.
         p->options->rewrite_report = arg;
         p->modes.push_back(CliMode::rewrite);
         return true;
     }},
    {.name = "html",
     .argument = OptionArgument::operands,
     .metavar = "DIR",
     .help = "write DIR/index.html, the reports in DIR newest first as a\n"
             "sortable table with each batch's median rate, and a page per\n"
             "report (NAME-...-TEST.html: its surface, rate along the disk,\n"
             "block times, failing blocks, SMART before and after, runs);\n"
             "pages that open offline, print one disk a sheet. With a test\n"
             "and --report DIR: the same at the end, for that folder",
     .modes = test_modes | mode_set(CliMode::html),
     .refusal = "--html goes with --report DIR and a test, or alone with a folder",
     .apply = set_option<&CliOptions::html>},
    {.name = "picture",
     .argument = OptionArgument::operands,
     .metavar = "REPORT.json OUT.svg",
     .help = "draw the surface picture of a kept JSON report again,\n"
             "as SVG to OUT.svg",
     .apply = request_mode<CliMode::picture>},
    help_option_row<CliParse>,
    version_option_row<CliParse>,
};
// clang-format on

// The column of the options' help text in --help.
constexpr std::size_t help_column = 21;

// The two modes of a full test. A patrol reads disks too but is left out: it cannot resume a
// report and has its own operand rule in check_operands.
bool is_test_mode(CliMode mode) { return mode == CliMode::read || mode == CliMode::write_zeros; }

// Powers of 1000, as a disk's rate is given in MB/s.
uint64_t rate_unit(char suffix)
{
    // Returns the bytes one unit stands for, or 0 for a character that is no suffix, which the
    // caller must test before it divides by the unit. Both k and K are taken, but M and G only as
    // capitals: 50m is refused.
    switch (suffix) {
    case 'k':
    case 'K':
        return 1000;
    case 'M':
        return 1000 * 1000;
    case 'G':
        return 1000 * 1000 * 1000;
    default:
        return 0;
    }
}

// What the operands must be in each mode; the options' own rules are the
// table's.
bool check_operands(const CliOptions &options, std::string *error)
{
    // Runs once the mode is settled and before the operands are moved to their own fields, so
    // devices may still hold a picture's two files or a report folder. The first rule that fails
    // sets the message; the later ones are not looked at.
    const bool test = is_test_mode(options.mode);
    // Exactly two, because cli_options_parse afterwards takes entries 0 and 1 without looking at
    // the size again.
    if (options.mode == CliMode::picture && options.devices.size() != 2) {
        *error = "--picture needs REPORT.json OUT.svg";
        return false;
    }
    // The disk of a rewrite is named by --destroy alone, which makes naming it and confirming it
    // one act. None or two are refused, and a DEVICE beside it is refused further down.
    if (options.mode == CliMode::rewrite && options.destroy.size() != 1) {
        *error = "--rewrite-failing needs --destroy DEVICE, the one disk of the report";
        return false;
    }
    // Exactly one, the folder that cli_options_parse then takes as entry 0.
    if (options.mode == CliMode::html && options.devices.size() != 1) {
        *error = "--html needs the report folder DIR";
        return false;
    }
    // With a test, --html is a flag and its folder is the one of --report, so --read /dev/sdb
    // --html alone is refused: there would be no folder to make pages from.
    if (test && options.html && options.report_dir.empty()) {
        *error = "--html with a test needs --report DIR: the pages are made of the folder's reports";
        return false;
    }
    // A patrol has no report that could name its disk, so a DEVICE is required, unlike a test with
    // --resume.
    if (options.mode == CliMode::patrol && options.devices.empty()) {
        *error = "--patrol needs at least one DEVICE";
        return false;
    }
    // What remains is the list, a rewrite and a command line without a mode, none of which takes
    // operands. This catches a bare vardo-cli /dev/sdb: its mode is still interactive, and the
    // message says that --read or --write-zeros is missing.
    if (!test && options.mode != CliMode::picture && options.mode != CliMode::html && options.mode != CliMode::patrol &&
        !options.devices.empty()) {
        *error = "a device (" + options.devices.front() +
                 ") was given without --read or --write-zeros";
        return false;
    }
    const size_t reports = options.resume_reports.size();
    // A test may go without a DEVICE only when a report to resume can supply the disk.
    if (test && options.devices.empty() && reports == 0) {
        *error = std::string(mode_option(options.mode)) + " needs at least one DEVICE";
        return false;
    }
    // Two options that may each be given with the same test but contradict each other; the table's
    // sets of modes cannot express that, so the pair is checked here.
    if (options.smart_test && options.no_smart) {
        *error = "--smart-test runs through smartctl; it cannot go with --no-smart";
        return false;
    }
    // One report goes with one DEVICE or none. It is kept apart from the rule for several reports
    // so that the message can speak of a single test.
    if (reports == 1 && options.devices.size() > 1) {
        *error = "--resume goes on with the test of one disk: give one DEVICE, or none for the report's";
        return false;
    }
    // With several reports the devices are matched to them by position, so the counts must agree:
    // three reports go with three devices or with none, while two devices would leave a report
    // without its disk.
    if (reports > 1 && !options.devices.empty() && options.devices.size() != reports) {
        *error = "--resume of " + std::to_string(reports) +
                 " reports: give no DEVICE (each report's own disk) or one DEVICE a report, in their order";
        return false;
    }
    // The table lets --same-disk through with a test, but it means something only against a
    // report. A rewrite has one by its nature; a test has one only with --resume, and that depends
    // on another option and not on the mode.
    if (options.same_disk && options.mode != CliMode::rewrite && reports == 0) {
        *error = "--same-disk needs --resume or --rewrite-failing";
        return false;
    }
    return true;
}

// Reads the characters from begin up to, not including, end, so a number can be taken out of the
// middle of a text. Digits alone are accepted: no sign, space or hexadecimal. On failure the
// caller's value is left untouched.
bool parse_sector(const char *begin, const char *end, uint64_t *sector)
{
    // No characters is no number, not 0. This is what refuses the empty first half of -2047, an
    // empty argument and the fraction of 1.G.
    if (begin == end)
        return false;
    uint64_t value = 0;
    for (const char *p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tested before the multiplication, since an unsigned overflow would wrap silently to a
        // small number. After 1844674407370955161 the digit 5 still fits and gives the largest
        // 64-bit value; with a 6 the bound drops to 1844674407370955160 and the number is refused.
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
    // Split at the first dash: 0-2047 gives 0 and 2047. In 1-2-3 the second half is 2-3, whose
    // dash is no digit, so the whole is refused.
    const char *dash = std::strchr(text, '-');
    SectorRange parsed;
    // The null test must come first: the calls after it compute addresses from dash. The second
    // call starts one past the dash and ends at the text's terminator.
    if (dash == nullptr || !parse_sector(text, dash, &parsed.first_sector) ||
        !parse_sector(dash + 1, dash + std::strlen(dash), &parsed.last_sector)) {
        *error = std::string("--range ") + text +
                 ": expected FIRST-LAST, two sector numbers (512-byte sectors) such as 0-2047";
        return false;
    }
    // Equal numbers are allowed and mean one sector, as both ends are inclusive. Whether the range
    // fits on a disk cannot be told here, where no disk has been opened.
    if (parsed.first_sector > parsed.last_sector) {
        *error = std::string("--range ") + text + ": the first sector is after the last";
        return false;
    }
    *range = parsed;
    return true;
}

// Reads a number, an optional fraction and a required suffix without floating point. For 1.5G the
// unit is 1000000000, whole is 1, fraction is 5 and fraction_unit is 10, which gives 1000000000 +
// 5 * 1000000000 / 10 = 1500000000.
bool parse_rate(const char *text, uint64_t *bytes_per_s, std::string *error)
{
    const std::string given = text;
    // One message for every way a rate can be wrong. It returns false itself, so that each check
    // can end with return refuse().
    const auto refuse = [&] {
        *error = "--max-rate " + given + ": expected a rate such as 50M (MB/s), 500K or 1.5G, at least 64K";
        return false;
    };
    // A digit and a suffix are the least that can be a rate. The test also keeps back() and the
    // substr below away from an empty string.
    if (given.size() < 2)
        return refuse();
    // The last character must be a suffix: 50000000 ends in 0, for which rate_unit gives 0, and is
    // refused, so a plain number of bytes is not accepted.
    const uint64_t unit = rate_unit(given.back());
    const std::string number = given.substr(0, given.size() - 1);
    const size_t point = number.find('.');
    uint64_t whole = 0, fraction = 0, fraction_unit = 1;
    // This pointer and the ones derived from it point into number, which therefore must not be
    // changed or go out of scope before the last of them is used.
    const char *digits = number.c_str();
    const char *whole_end = point == std::string::npos ? digits + number.size() : digits + point;
    // Refusing a unit of 0 here is what makes the division by unit further down possible. The
    // whole part must have a digit: 0.5G is a rate, .5G is not.
    if (unit == 0 || !parse_sector(digits, whole_end, &whole))
        return refuse();
    if (point != std::string::npos) {
        const char *fraction_begin = whole_end + 1;
        const char *fraction_end = digits + number.size();
        // Three decimals at most: a thousandth of K is a byte.
        if (fraction_end - fraction_begin > 3 || !parse_sector(fraction_begin, fraction_end, &fraction))
            return refuse();
        // One factor of ten for each digit written, not for the fraction's value, so leading zeros
        // count: 1.05M has fraction 5 and fraction_unit 100, which gives 1050000, where 1.5M gives
        // 1500000.
        for (const char *p = fraction_begin; p != fraction_end; ++p)
            fraction_unit *= 10;
    }
    // Keeps the whole part at or below half the 64-bit range, so that neither its product with the
    // unit nor the fraction added to it, which is less than one unit, can wrap around.
    if (whole > UINT64_MAX / unit / 2)
        return refuse();
    // The fraction is multiplied before it is divided; the other way round 5 / 10 would be 0. With
    // at most three decimals and units that are multiples of 1000 the division leaves no
    // remainder: 1.234K is exactly 1234.
    const uint64_t bytes = whole * unit + fraction * unit / fraction_unit;
    // Compared in bytes, after the suffix is applied, so the same speed is judged alike in any
    // spelling: 0.5M and 500K are both 500000. A rate of 0 is refused here too.
    if (bytes < RATE_CAP_MIN_BYTES_PER_S)
        return refuse();
    *bytes_per_s = bytes;
    return true;
}

// Accepts three forms: idle, best-effort and best-effort:N. The choice is written only on success,
// and the comparison is exact, so capitals or added spaces are refused.
bool parse_io_class(const char *text, IoClassChoice *choice, std::string *error)
{
    const std::string given = text;
    // The idle class has no levels that matter to the kernel, so its level is set to 0 and idle:N
    // is refused at the end.
    if (given == "idle") {
        *choice = {DP_IO_CLASS_IDLE, 0};
        return true;
    }
    // The kernel's own default level within the class.
    constexpr int DEFAULT_LEVEL = 4;
    // Without a level, the result is the same as for best-effort:4.
    if (given == "best-effort") {
        *choice = {DP_IO_CLASS_BE, DEFAULT_LEVEL};
        return true;
    }
    const std::string prefix = "best-effort:";
    // The size test allows exactly one character after the colon, so best-effort: and
    // best-effort:10 are both refused, and back() is then that one character. Its distance from
    // '0' is the level: best-effort:2 gives 2.
    if (given.size() == prefix.size() + 1 && given.starts_with(prefix) && given.back() >= '0' &&
        given.back() < '0' + DP_IO_LEVELS) {
        *choice = {DP_IO_CLASS_BE, given.back() - '0'};
        return true;
    }
    *error = "--io-class " + given + ": expected idle, best-effort or best-effort:N with N from 0 to 7";
    return false;
}

// A view of the static table, not a copy: it stays valid for the whole run. These are the same
// rows that the parser, the mode check and the help text use.
std::span<const CliOptionRow> cli_option_rows() { return cli_rows; }

// Works in stages that build on each other: read the arguments through the table, settle the mode,
// check operands and options against that mode, then move operands to their own fields. Returns 0,
// or 1 with the reason in error; after a 1 the options may be partly filled and must not be used.
int cli_options_parse(int argc, char *const argv[], CliOptions *options, std::string *error)
{
    *options = CliOptions{};
    // Holds what is needed only while parsing, such as the queue of requested modes. Its options
    // pointer must be set before the table is read, since the rows' functions write through it.
    CliParse parse;
    parse.options = options;
    OptionsGiven given;
    // All operands land in devices at first, whatever they are, because their meaning depends on a
    // mode that may stand later on the command line. given goes from here to check_option_modes.
    if (!parse_option_table<CliParse>(argc, argv, cli_rows, &parse, &given, &options->devices, error))
        return 1;

    // Returns before any rule on modes or operands, so that --read --help shows the help and does
    // not complain about a missing DEVICE. Help is looked at before version and wins when both are
    // given.
    if (parse.help) {
        options->mode = CliMode::help;
        return 0;
    }
    if (parse.version) {
        options->mode = CliMode::version;
        return 0;
    }
    // --html alone is a mode of its own; with a test, a flag of it.
    if (options->html && parse.modes.empty())
        parse.modes.push_back(CliMode::html);
    // Relies on interactive being the mode of fresh options: the first request replaces it and
    // each later one must be equal. --html beside another mode is not in this queue; the table's
    // row for it decides whether the two go together.
    for (CliMode mode : parse.modes) {
        if (options->mode != CliMode::interactive && options->mode != mode) {
            *error = std::string(mode_option(options->mode)) + " and " + mode_option(mode) +
                     " cannot be used together";
            return 1;
        }
        options->mode = mode;
    }
    // Operands are checked first, so when both checks would fail, the message is about the
    // operands. Both need the final mode and must stay below the loop.
    if (!check_operands(*options, error) ||
        !check_option_modes<CliParse>(cli_rows, given, options->mode, error))
        return 1;
    // From here on devices holds disks only. Entry 0 exists because check_operands refused any
    // other count than one, and it must be copied out before the list is cleared.
    if (options->mode == CliMode::html) {
        options->html_dir = options->devices[0];
        options->devices.clear();
    }
    // The same move for the two files, the report first and the picture second, as in the usage
    // line.
    if (options->mode == CliMode::picture) {
        options->picture_report = options->devices[0];
        options->picture_svg = options->devices[1];
        options->devices.clear();
    }
    return 0;
}

void cli_print_version(FILE *out) { print_program_version(out, "vardo-cli"); }

void cli_print_usage_error(FILE *out, const std::string &reason)
{
    print_usage_error(out, "vardo-cli", reason);
}

// The usage lines and the closing text are fixed, while the options between them come from
// cli_rows, so a new row appears in the help by itself; a new mode also needs a usage line here.
void cli_print_help(FILE *out)
{
    std::fputs("Usage: vardo-cli                     (interactive: numbered prompts)\n"
               "       vardo-cli --list [--json]\n"
               "       vardo-cli --read [OPTION]... DEVICE...\n"
               "       vardo-cli --write-zeros [OPTION]... DEVICE... --destroy DEVICE...\n"
               "       vardo-cli --picture REPORT.json OUT.svg\n"
               "       vardo-cli --html DIR\n"
               "       vardo-cli --rewrite-failing REPORT.json --destroy DEVICE\n"
               "       vardo-cli --patrol [OPTION]... DEVICE...\n"
               "\n"
               "Tests disks block by block (64 KiB, direct I/O), timing every block.\n"
               "Several DEVICEs are tested at the same time, one worker per disk. A DEVICE\n"
               "is any block device path (/dev/sdb, /dev/nvme0n1, /dev/disk/by-id/...).\n"
               "\n",
               out);
    // Prints the rows in the table's order, so moving a row moves it in the help.
    print_option_table<CliParse>(out, cli_rows, help_column);
    // Verdicts and exit statuses are spelled out by hand, so a change to the 500 ms limit or to a
    // status must be made in this text as well. By its last sentence, a run with one failing disk
    // and one that could not be tested ends in 2, not 1.
    std::fputs(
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
