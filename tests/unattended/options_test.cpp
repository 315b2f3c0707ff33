// SPDX-License-Identifier: GPL-2.0-or-later
// Both programs' command lines: what each accepted form selects, and that
// every bad form is refused with a reason that names what was wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_ui/options.h"
#include "console_visualized_ui/options.h"
#include "libdiskprobe.h"

namespace {

// A command line in the shape main() gets it: `words` owns the text and `pointers` points into it.
// A copy would keep pointing at the strings of the object it came from, so build one Argv a parse
// and use it in place.
struct Argv {
    std::vector<std::string> words;
    std::vector<char *> pointers;

    // Takes the words without the program's name, by value: the tables' rows below are copied in
    // and stay intact for the failure messages.
    explicit Argv(std::vector<std::string> args) : words(std::move(args))
    {
        // The name goes in before any pointer is taken. An insert moves the strings, and the
        // characters of a short one lie inside the string object, so pointers taken earlier would
        // dangle.
        words.insert(words.begin(), "prog");
        for (std::string &w : words)
            pointers.push_back(w.data());
        // argv[argc] is null, as for a real main(). The end mark is in `pointers` alone: for
        // {"--read"} there are 2 words and 3 pointers.
        pointers.push_back(nullptr);
    }
    // Counts `words`, not `pointers`, so the null at the end is left out and the program's name is
    // in.
    int argc() const { return static_cast<int>(words.size()); }
    // Good for as long as this Argv lives and its words are left alone; the parser may reorder the
    // pointers' array only through a cast, as the type gives them as const.
    char *const *argv() { return pointers.data(); }
};

// For lines that must be taken. It returns a value, so it cannot use ASSERT, which returns
// nothing: after a refusal the test is marked failed, but the caller still goes on with whatever
// the parse left in the options.
CliOptions parse_ok(std::vector<std::string> args)
{
    // The words go away when this returns, so nothing a test reads from the options afterwards may
    // point into them.
    Argv a(std::move(args));
    CliOptions options;
    std::string error;
    EXPECT_EQ(cli_options_parse(a.argc(), a.argv(), &options, &error), 0) << error;
    return options;
}

// argc is 1 here, the program's name alone. No mode option is an accepted line of its own, while a
// device without a mode is refused further down.
TEST(CliOptions, NoArgumentsIsTheInteractiveProgram)
{
    const CliOptions o = parse_ok({});
    EXPECT_EQ(o.mode, CliMode::interactive);
    EXPECT_TRUE(o.devices.empty());
}

// -q stands between the two devices: options and devices may be mixed, and the devices keep the
// order they were given in.
TEST(CliOptions, ReadOfSeveralDevicesWithItsModifiers)
{
    const CliOptions o = parse_ok({"--read", "/dev/loop3", "-q", "/dev/disk/by-id/x", "--range",
                                   "2048-4095"});
    EXPECT_EQ(o.mode, CliMode::read);
    // The extra parentheses are for the preprocessor, which would otherwise take the comma inside
    // the braces as the end of the macro's argument.
    EXPECT_EQ(o.devices, (std::vector<std::string>{"/dev/loop3", "/dev/disk/by-id/x"}));
    EXPECT_TRUE(o.quiet);
    // ASSERT, not EXPECT: the lines below look into the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(o.range.has_value());
    EXPECT_EQ(o.range->first_sector, 2048u);
    EXPECT_EQ(o.range->last_sector, 4095u);
}

// --destroy may be repeated, and its two spellings, with a space and with '=', add to one list; a
// later one must not replace an earlier one.
TEST(CliOptions, WriteZerosKeepsEveryDestroyAndForce)
{
    const CliOptions o = parse_ok({"--write-zeros", "/dev/sdb", "/dev/sdc", "--destroy", "/dev/sdb",
                                   "--destroy=/dev/sdc", "--force"});
    EXPECT_EQ(o.mode, CliMode::write_zeros);
    EXPECT_EQ(o.devices, (std::vector<std::string>{"/dev/sdb", "/dev/sdc"}));
    EXPECT_EQ(o.destroy, (std::vector<std::string>{"/dev/sdb", "/dev/sdc"}));
    EXPECT_TRUE(o.force);
    EXPECT_FALSE(o.range.has_value());
}

// Not given and given as zeros are different results: without --pattern the optional stays empty,
// and no default is filled in by the parser.
TEST(CliOptions, PatternOfTheWriteTest)
{
    EXPECT_FALSE(parse_ok({"--write-zeros", "/dev/sdb", "--destroy", "/dev/sdb"}).pattern.has_value());
    // The list takes its element type from the first entry, the one that spells out std::pair; the
    // second is converted to it. An optional equals a plain value only when it holds that value,
    // so an unset pattern fails here as well.
    for (const auto &[name, pattern] : {std::pair{"zeros", WritePattern::zeros}, {"random", WritePattern::random}})
        EXPECT_EQ(parse_ok({"--write-zeros", "/dev/sdb", "--destroy", "/dev/sdb", "--pattern", name}).pattern, pattern)
            << name;
}

// Each option is checked twice, given and left out, so that a default that changes by accident
// shows as well as a value that is lost.
TEST(CliOptions, TheRecordsOptions)
{
    // --fs-block-size is here together with --report because it is refused without it; taking
    // --report out of this line would turn the test into a refusal.
    const CliOptions o = parse_ok({"--read", "/dev/sdb", "--json", "--report", "/srv/r", "--fs-block-size",
                                   "1024", "--no-smart", "--metrics", "/var/lib/prometheus/node-exporter"});
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.report_dir, "/srv/r");
    EXPECT_EQ(o.fs_block_bytes, 1024u);
    EXPECT_TRUE(o.no_smart);
    EXPECT_EQ(o.metrics_dir, "/var/lib/prometheus/node-exporter");
    const CliOptions plain = parse_ok({"--write-zeros", "/dev/sdb", "--destroy", "/dev/sdb"});
    EXPECT_FALSE(plain.json);
    EXPECT_EQ(plain.report_dir, "");
    EXPECT_FALSE(plain.fs_block_bytes.has_value());
    EXPECT_FALSE(plain.no_smart);
    EXPECT_EQ(plain.metrics_dir, "");
}

// A batch's reports at once: no DEVICE (each report's own) or one a report.
TEST(CliOptions, ResumeTakesSeveralReports)
{
    // One report with one DEVICE is taken; one report with two is a refusal, listed in the table
    // of bad lines.
    const CliOptions one = parse_ok({"--read", "--resume", "/r/a.json", "/dev/sdb"});
    EXPECT_EQ(one.resume_reports, (std::vector<std::string>{"/r/a.json"}));
    // Both spellings again add to one list, in the order given.
    const CliOptions batch = parse_ok({"--read", "--resume", "/r/a.json", "--resume=/r/b.json"});
    EXPECT_EQ(batch.resume_reports, (std::vector<std::string>{"/r/a.json", "/r/b.json"}));
    EXPECT_TRUE(batch.devices.empty());
    // The devices are deliberately not in alphabetical order. With several reports the first
    // DEVICE goes with the first report and so on, so a parser that sorted them would pair sdb
    // with the wrong report.
    const CliOptions named = parse_ok({"--read", "--resume", "/r/a.json", "--resume", "/r/b.json", "/dev/sdc", "/dev/sdb"});
    EXPECT_EQ(named.devices, (std::vector<std::string>{"/dev/sdc", "/dev/sdb"}));
}

// The depth has three kinds of result: empty when not given, 0 for auto, and 1 to 128 for a
// number. 0 is free to mean auto because a typed 0 is refused.
TEST(CliOptions, QueueDepthAndWriteCache)
{
    const struct {
        std::vector<std::string> args;
        std::optional<int> depth;
        bool write_cache;
    } cases[] = {
        {{"--read", "/dev/sdb"}, std::nullopt, false},
        {{"--read", "/dev/sdb", "--queue-depth", "1"}, 1, false},
        {{"--read", "/dev/sdb", "--queue-depth=128"}, 128, false},
        {{"--read", "/dev/sdb", "--queue-depth", "auto"}, 0, false},
        {{"--write-zeros", "/dev/sdb", "--destroy", "/dev/sdb", "--write-cache"}, std::nullopt, true},
        {{"--write-zeros", "/dev/sdb", "--destroy", "/dev/sdb", "--write-cache", "--queue-depth", "16"}, 16, true},
    };
    // The rows are told apart in a failure by their last word, so two rows that end alike give the
    // same label.
    for (const auto &c : cases) {
        const CliOptions o = parse_ok(c.args);
        EXPECT_EQ(o.queue_depth, c.depth) << c.args.back();
        EXPECT_EQ(o.write_cache, c.write_cache) << c.args.back();
    }
}

// A read test's pace and the patrol's own options: rates in powers of
// 1000, the I/O class and its level as the kernel numbers them.
TEST(CliOptions, ThePaceOfAReadAndAPatrol)
{
    // Each row states every pace setting, also those it does not give, so that one option setting
    // another's field is caught.
    const struct {
        std::vector<std::string> args;
        CliMode mode;
        // Bytes a second, 0 when no rate was given. 1.5G is 1.5 x 1000000000 = 1500000000 and
        // 0.125M is 125000; 64K, 64000, is the lowest that is taken.
        uint64_t rate;
        // Empty when no class was given. best-effort alone gets level 4, a level after the colon
        // may be 0 to 7, and idle takes none and has 0 here.
        std::optional<IoClassChoice> io;
        // The option counts days and the field seconds: 25 days are 25 x 86400 = 2160000.
        uint64_t new_pass_after_s;
    } cases[] = {
        {{"--read", "/dev/sdb"}, CliMode::read, 0, std::nullopt, 0},
        {{"--read", "/dev/sdb", "--max-rate", "50M"}, CliMode::read, 50000000, std::nullopt, 0},
        {{"--read", "/dev/sdb", "--max-rate=1.5G"}, CliMode::read, 1500000000, std::nullopt, 0},
        {{"--read", "/dev/sdb", "--max-rate", "64K"}, CliMode::read, 64000, std::nullopt, 0},
        {{"--read", "/dev/sdb", "--max-rate", "0.125M"}, CliMode::read, 125000, std::nullopt, 0},
        {{"--read", "/dev/sdb", "--io-class", "idle"}, CliMode::read, 0, IoClassChoice{DP_IO_CLASS_IDLE, 0}, 0},
        {{"--read", "/dev/sdb", "--io-class", "best-effort"}, CliMode::read, 0, IoClassChoice{DP_IO_CLASS_BE, 4}, 0},
        {{"--read", "/dev/sdb", "--io-class", "best-effort:7"}, CliMode::read, 0, IoClassChoice{DP_IO_CLASS_BE, 7}, 0},
        {{"--patrol", "/dev/sdb", "/dev/sdc"}, CliMode::patrol, 0, std::nullopt, 0},
        {{"--patrol", "/dev/sdb", "--max-rate", "100M", "--io-class", "best-effort:0", "--new-pass-after", "25"},
         CliMode::patrol,
         100000000,
         IoClassChoice{DP_IO_CLASS_BE, 0},
         25 * 86400},
    };
    for (const auto &c : cases) {
        const CliOptions o = parse_ok(c.args);
        const std::string shown = c.args.back();
        EXPECT_EQ(o.mode, c.mode) << shown;
        EXPECT_EQ(o.max_rate_bytes_per_s, c.rate) << shown;
        // Both must be set or both empty. As an ASSERT it also guards the block below, which looks
        // into both optionals while testing only the expected one.
        ASSERT_EQ(o.io_class.has_value(), c.io.has_value()) << shown;
        if (c.io) {
            EXPECT_EQ(o.io_class->io_class, c.io->io_class) << shown;
            EXPECT_EQ(o.io_class->level, c.io->level) << shown;
        }
        EXPECT_EQ(o.new_pass_after_s, c.new_pass_after_s) << shown;
    }
}

// They win from any position and also over a second mode: --version with --list is taken, though
// two modes such as --list and --read are otherwise refused together.
TEST(CliOptions, HelpAndVersionWinOverEverythingElse)
{
    EXPECT_EQ(parse_ok({"--read", "/dev/sdb", "--help"}).mode, CliMode::help);
    EXPECT_EQ(parse_ok({"-h"}).mode, CliMode::help);
    EXPECT_EQ(parse_ok({"--version", "--list"}).mode, CliMode::version);
    EXPECT_EQ(parse_ok({"-V"}).mode, CliMode::version);
    // No help or version here: this pair shows that --json is taken with --list, whereas --json by
    // itself is refused.
    EXPECT_EQ(parse_ok({"--list", "--json"}).mode, CliMode::list);
    EXPECT_TRUE(parse_ok({"--list", "--json"}).json);
}

// After "--" every word is a device. Without it the same word would be refused as an unknown
// option.
TEST(CliOptions, ADeviceThatLooksLikeAnOptionAfterTheEndOfOptions)
{
    const CliOptions o = parse_ok({"--read", "--", "--odd-name"});
    EXPECT_EQ(o.devices, std::vector<std::string>{"--odd-name"});
}

// Each row must give status 1 and a message that holds its reason. When adding an option, add its
// limits here: the rows sit just outside what the tests above accept, such as 63K beside 64K,
// depth 129 beside 128, and best-effort:8 beside 7.
TEST(CliOptions, BadCommandLinesAreRefusedWithTheReason)
{
    // Some values are well formed but out of bounds: block sizes 512 and 131072 are powers of two
    // and still refused, while 1024 is taken above. 9999999999G is about 1e19 bytes, which would
    // fit 64 unsigned bits but not 63, and is refused too.
    const struct {
        std::vector<std::string> args;
        // It is looked for anywhere in the message, so rows that repeat a kind of mistake can give
        // a shorter piece. In "-qx" the message must name -x alone, the letter at fault, and not
        // the whole word.
        const char *reason;  // a part of the message
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--read", "/dev/sdb", "--bogus=1"}, "unknown option '--bogus=1'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-qx", "--read", "/dev/sdb"}, "unknown option '-x'"},
        {{"--read=yes", "/dev/sdb"}, "option '--read=yes' takes no argument"},
        {{"--write-zeros", "/dev/sdb", "--destroy"}, "option '--destroy' needs an argument"},
        {{"--read", "/dev/sdb", "--range"}, "option '--range' needs an argument"},
        {{"--read"}, "--read needs at least one DEVICE"},
        {{"--write-zeros", "--destroy", "/dev/sdb"}, "--write-zeros needs at least one DEVICE"},
        {{"/dev/sdb"}, "a device (/dev/sdb) was given without --read or --write-zeros"},
        {{"--list", "/dev/sdb"}, "was given without --read or --write-zeros"},
        {{"--read", "--write-zeros", "/dev/sdb"}, "--read and --write-zeros cannot be used together"},
        {{"--list", "--read", "/dev/sdb"}, "--list and --read cannot be used together"},
        {{"--read", "/dev/sdb", "--destroy", "/dev/sdb"}, "--destroy is only for --write-zeros"},
        {{"--read", "/dev/sdb", "--force"}, "--force is only for --write-zeros"},
        {{"--read", "/dev/sdb", "--verify"}, "--verify is only for --write-zeros"},
        {{"--read", "/dev/sdb", "--pattern", "random"}, "--pattern is only for --write-zeros"},
        {{"--write-zeros", "/dev/sdb", "--destroy", "/dev/sdb", "--pattern", "ones"},
         "--pattern ones: expected zeros or random"},
        {{"--write-zeros", "/dev/sdb", "--destroy", "/dev/sdb", "--pattern", "Random"}, "expected zeros or random"},
        {{"--write-zeros", "/dev/sdb", "--destroy", "/dev/sdb", "--pattern="}, "expected zeros or random"},
        {{"--range", "0-1"}, "--range needs --read or --write-zeros"},
        {{"--quiet"}, "--quiet needs --read or --write-zeros"},
        {{"--list", "--check-only"}, "--check-only needs --read or --write-zeros"},
        {{"--json"}, "--json needs --list"},
        {{"--report", "/srv/r"}, "--report needs --read or --write-zeros"},
        {{"--list", "--no-smart"}, "--no-smart needs --read or --write-zeros"},
        {{"--metrics", "/srv/m"}, "--metrics needs --read or --write-zeros"},
        {{"--read", "/dev/sdb", "--metrics="}, "option '--metrics' needs a folder"},
        {{"--read", "/dev/sdb", "--metrics"}, "option '--metrics' needs an argument"},
        {{"--read", "/dev/sdb", "--report="}, "option '--report' needs a folder"},
        {{"--read", "/dev/sdb", "--fs-block-size", "4096"}, "--fs-block-size needs --report"},
        {{"--list", "--fs-block-size", "4096"}, "--fs-block-size needs --report"},
        {{"--list", "--report", "r", "--fs-block-size", "4096"}, "--report needs --read or --write-zeros"},
        {{"--picture", "a.json"}, "--picture needs REPORT.json OUT.svg"},
        {{"--picture", "a.json", "b.svg", "--quiet"}, "--quiet needs --read or --write-zeros"},
        {{"--read", "/dev/sdb", "--report", "r", "--fs-block-size", "3000"},
         "--fs-block-size 3000: expected a power of two"},
        {{"--read", "/dev/sdb", "--report", "r", "--fs-block-size", "512"}, "expected a power of two"},
        {{"--read", "/dev/sdb", "--report", "r", "--fs-block-size", "131072"}, "expected a power of two"},
        {{"--read", "/dev/sdb", "--report", "r", "--fs-block-size", "4k"}, "expected a power of two"},
        {{"--read", "/dev/sdb", "--range", "100-99"}, "--range 100-99: the first sector is after the last"},
        {{"--read", "/dev/sdb", "--range", "a-b"}, "--range a-b: expected FIRST-LAST"},
        {{"--read", "/dev/sdb", "--range", "100"}, "--range 100: expected FIRST-LAST"},
        {{"--read", "/dev/sdb", "--range", "-100"}, "expected FIRST-LAST"},
        {{"--read", "/dev/sdb", "--range", "5-"}, "expected FIRST-LAST"},
        {{"--read", "/dev/sdb", "--range", " 1-5"}, "expected FIRST-LAST"},
        {{"--read", "/dev/sdb", "--range", "1-5x"}, "expected FIRST-LAST"},
        {{"--read", "/dev/sdb", "--range", "1--5"}, "expected FIRST-LAST"},
        {{"--read", "/dev/sdb", "--range", "0-18446744073709551616"}, "expected FIRST-LAST"},
        {{"--list", "--max-errors", "3"}, "--max-errors needs --read or --write-zeros"},
        {{"--read", "/dev/sdb", "--max-errors", "0"}, "--max-errors 0: expected a number of failing blocks, 1 or more"},
        {{"--read", "/dev/sdb", "--max-errors", "-1"}, "--max-errors -1: expected a number"},
        {{"--read", "/dev/sdb", "--max-errors", "3x"}, "--max-errors 3x: expected a number"},
        {{"--read", "/dev/sdb", "--max-errors", ""}, "--max-errors : expected a number"},
        {{"--read", "/dev/sdb", "--slow-fails", "abc"},
         "--slow-fails abc: expected a number of seconds from 1 to 86400"},
        {{"--read", "/dev/sdb", "--slow-fails", "0"}, "--slow-fails 0: expected a number of seconds from 1 to 86400"},
        {{"--same-disk"}, "--same-disk needs --resume or --rewrite-failing"},
        {{"--read", "/dev/sdb", "--max-errors"}, "option '--max-errors' needs an argument"},
        {{"--read", "/dev/sdb", "--queue-depth", "0"}, "--queue-depth 0: expected auto or a number from 1 to 128"},
        {{"--read", "/dev/sdb", "--queue-depth", "129"}, "--queue-depth 129: expected auto"},
        {{"--read", "/dev/sdb", "--queue-depth", "-4"}, "expected auto or a number"},
        {{"--read", "/dev/sdb", "--queue-depth", "4k"}, "expected auto or a number"},
        {{"--read", "/dev/sdb", "--queue-depth", "Auto"}, "expected auto or a number"},
        {{"--read", "/dev/sdb", "--queue-depth="}, "expected auto or a number"},
        {{"--read", "/dev/sdb", "--queue-depth", "99999999999999999999"}, "expected auto or a number"},
        {{"--read", "/dev/sdb", "--queue-depth"}, "option '--queue-depth' needs an argument"},
        {{"--list", "--queue-depth", "4"}, "--queue-depth needs --read or --write-zeros"},
        {{"--queue-depth", "auto"}, "--queue-depth needs --read or --write-zeros"},
        {{"--read", "/dev/sdb", "--write-cache"}, "--write-cache is only for --write-zeros"},
        {{"--write-cache"}, "--write-cache is only for --write-zeros"},
        {{"--write-zeros", "/dev/sdb", "--destroy", "/dev/sdb", "--write-cache=1"},
         "option '--write-cache=1' takes no argument"},
        {{"--read", "/dev/sdb", "--max-rate", "50"}, "--max-rate 50: expected a rate such as 50M"},
        {{"--read", "/dev/sdb", "--max-rate", "50MB"}, "expected a rate such as 50M"},
        {{"--read", "/dev/sdb", "--max-rate", "63K"}, "at least 64K"},
        {{"--read", "/dev/sdb", "--max-rate", "0M"}, "at least 64K"},
        {{"--read", "/dev/sdb", "--max-rate", "1.2345G"}, "expected a rate"},
        {{"--read", "/dev/sdb", "--max-rate", "-5M"}, "expected a rate"},
        {{"--read", "/dev/sdb", "--max-rate", ".M"}, "expected a rate"},
        {{"--read", "/dev/sdb", "--max-rate", "99999999999999999999G"}, "expected a rate"},
        {{"--read", "/dev/sdb", "--max-rate", "9999999999G"}, "expected a rate"},
        {{"--write-zeros", "/dev/sdb", "--destroy", "/dev/sdb", "--max-rate", "50M"},
         "--max-rate needs --read or --patrol"},
        {{"--read", "/dev/sdb", "--io-class", "realtime"}, "--io-class realtime: expected idle, best-effort"},
        {{"--read", "/dev/sdb", "--io-class", "best-effort:8"}, "expected idle, best-effort"},
        {{"--read", "/dev/sdb", "--io-class", "best-effort:"}, "expected idle, best-effort"},
        {{"--read", "/dev/sdb", "--io-class", "idle:3"}, "expected idle, best-effort"},
        {{"--write-zeros", "/dev/sdb", "--destroy", "/dev/sdb", "--io-class", "idle"},
         "--io-class needs --read or --patrol"},
        {{"--patrol"}, "--patrol needs at least one DEVICE"},
        {{"--patrol", "--read", "/dev/sdb"}, "--patrol and --read cannot be used together"},
        {{"--patrol", "/dev/sdb", "--report", "/srv/r"}, "--report needs --read or --write-zeros"},
        {{"--patrol", "/dev/sdb", "--range", "0-1"}, "--range needs --read or --write-zeros"},
        {{"--read", "/dev/sdb", "--new-pass-after", "3"}, "--new-pass-after is only for --patrol"},
        {{"--patrol", "/dev/sdb", "--new-pass-after", "367"},
         "--new-pass-after 367: expected a number of days from 0 to 366"},
        {{"--read", "--resume", "/r/a.json", "/dev/sdb", "/dev/sdc"},
         "--resume goes on with the test of one disk: give one DEVICE, or none for the report's"},
        {{"--read", "--resume", "/r/a.json", "--resume", "/r/b.json", "/dev/sdb"},
         "--resume of 2 reports: give no DEVICE (each report's own disk) or one DEVICE a report, in their order"},
    };
    for (const auto &c : cases) {
        Argv a(c.args);
        // New options and a new message for each row: text left from the row before could
        // otherwise satisfy this row's search.
        CliOptions options;
        std::string error;
        // The whole line for the failure message, since many rows share their first and last
        // words.
        std::string joined;
        for (const std::string &w : c.args)
            joined += w + " ";
        // EXPECT, so that one wrong row does not hide the rows after it.
        EXPECT_EQ(cli_options_parse(a.argc(), a.argv(), &options, &error), 1) << joined;
        EXPECT_NE(error.find(c.reason), std::string::npos) << joined << "-> " << error;
    }
}

// 18446744073709551615 is the largest value of 64 bits and must be taken as it is; one more is
// among the refused ranges above. Together the two rows pin the overflow check from both sides.
TEST(CliOptions, TheLargestSectorNumberParses)
{
    const CliOptions o = parse_ok({"--read", "/dev/sdb", "--range", "0-18446744073709551615"});
    ASSERT_TRUE(o.range.has_value());
    EXPECT_EQ(o.range->last_sector, UINT64_MAX);
}

TEST(CliOptions, AParseStartsAfreshAfterAnEarlierOne)
{
    // getopt keeps state between calls; a second parse must not inherit it.
    parse_ok({"--read", "/dev/a", "-q"});
    // A scan position left over from the first line's four words would lie beyond this line's two,
    // and --list would never be seen. A -q or a device left over would show in the checks below.
    const CliOptions o = parse_ok({"--list"});
    EXPECT_EQ(o.mode, CliMode::list);
    EXPECT_FALSE(o.quiet);
    EXPECT_TRUE(o.devices.empty());
}

// Each program's table is checked with that program's own parse type. An empty text is a pass;
// otherwise the comparison prints the text it got.
TEST(OptionTables, EveryRowOfBothProgramsCanWork)
{
    EXPECT_EQ(option_table_fault<CliParse>(cli_option_rows()), "");
    EXPECT_EQ(option_table_fault<CursesParse>(curses_option_rows()), "");
}

TEST(CursesOptions, DevicesHelpVersionAndBadOptions)
{
    // For a refused row (status 1) the loop checks the reason alone; its mode and devices are
    // there to fill the row and are not compared.
    struct {
        std::vector<std::string> args;
        int status;
        CursesMode mode;
        std::vector<std::string> devices;
        const char *reason;
    } cases[] = {
        {{}, 0, CursesMode::interactive, {}, ""},
        {{"/dev/nvme0n1", "/dev/mmcblk0"}, 0, CursesMode::interactive, {"/dev/nvme0n1", "/dev/mmcblk0"}, ""},
        {{"--help"}, 0, CursesMode::help, {}, ""},
        {{"-V"}, 0, CursesMode::version, {}, ""},
        {{"--bogus"}, 1, CursesMode::interactive, {}, "unknown option '--bogus'"},
        {{"/dev/sdb", "-z"}, 1, CursesMode::interactive, {}, "unknown option '-z'"},
        {{"--help=me"}, 1, CursesMode::interactive, {}, "option '--help=me' takes no argument"},
    };
    for (const auto &c : cases) {
        Argv a(c.args);
        CursesOptions options;
        std::string error;
        // An ASSERT, as the status decides which half of the row is checked. A mismatch therefore
        // ends the whole test, not just this row.
        ASSERT_EQ(curses_options_parse(a.argc(), a.argv(), &options, &error), c.status) << error;
        if (c.status != 0) {
            // After a refusal the options are not looked at, so this test promises nothing about
            // what they hold then.
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(options.mode, c.mode);
        EXPECT_EQ(options.devices, c.devices);
    }
}



TEST(CursesOptions, ReportFolder)
{
    // The last field has two meanings: the folder when the status is 0, the complete error message
    // when it is 1.
    const std::tuple<std::vector<std::string>, int, std::string> cases[] = {
        {{"--report", "/srv/reports", "/dev/sdb"}, 0, "/srv/reports"},
        {{"--report=/srv/r"}, 0, "/srv/r"},
        {{"--report"}, 1, "option '--report' needs an argument"},
        {{"--report="}, 1, "option '--report' needs a folder"},
    };
    for (const auto &[args, status, expected] : cases) {
        Argv a(args);
        CursesOptions options;
        std::string error;
        ASSERT_EQ(curses_options_parse(a.argc(), a.argv(), &options, &error), status) << error;
        // Compared whole, not searched for: a change of a single word in the message fails the
        // row.
        EXPECT_EQ(status == 0 ? options.report_dir : error, expected);
    }
}

// The options both programs take are read by one parser: the same value,
// the same refusal, word for word.
TEST(CursesOptions, TheTestsOptionsAreReadAsTheLineProgramReadsThem)
{
    // Only the option under test stands in a row; the loop builds each program's line around it. A
    // row that leaves out the last field uses its default, a read test.
    const struct {
        std::vector<std::string> args;
        const char *reason;  // "" when taken
        bool write = false;  // vardo-cli takes it with --write-zeros only
    } cases[] = {
        {{"--pattern", "random"}, "", true},
        {{"--pattern", "zeros"}, "", true},
        {{"--pattern", "ones"}, "--pattern ones: expected zeros or random", true},
        {{"--queue-depth", "auto"}, ""},
        {{"--queue-depth", "1"}, ""},
        {{"--queue-depth", "128"}, ""},
        {{"--queue-depth", "0"}, "--queue-depth 0: expected auto or a number from 1 to 128"},
        {{"--queue-depth", "129"}, "--queue-depth 129: expected auto or a number from 1 to 128"},
        {{"--queue-depth", "4x"}, "--queue-depth 4x: expected auto or a number from 1 to 128"},
        {{"--max-errors", "3"}, ""},
        {{"--max-errors", "0"}, "--max-errors 0: expected a number of failing blocks, 1 or more"},
        {{"--max-errors", "99999999999999999999"}, "expected a number of failing blocks, 1 or more"},
        {{"--narrow", "all"}, ""},
        {{"--narrow", "none"}, ""},
        {{"--narrow", "some"}, "--narrow some: expected all or none"},
        {{"--metrics", ""}, "option '--metrics' needs a folder"},
        {{"--resume", ""}, "option '--resume' needs a report"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // The line program needs a mode and a device, the curses one neither. {"--pattern",
        // "random"} becomes --write-zeros --pattern random /dev/sdb --destroy /dev/sdb for the
        // first and stays as it is for the second.
        std::vector<std::string> cli_args = {c.write ? "--write-zeros" : "--read"};
        cli_args.insert(cli_args.end(), c.args.begin(), c.args.end());
        cli_args.push_back("/dev/sdb");
        // A --pattern row must run as a zero-fill: with --read the line program would refuse it
        // for its mode and never give the message to compare.
        if (c.write)
            cli_args.insert(cli_args.end(), {"--destroy", "/dev/sdb"});
        Argv cli_argv(cli_args);
        CliOptions cli;
        std::string cli_error;
        const int cli_status = cli_options_parse(cli_argv.argc(), cli_argv.argv(), &cli, &cli_error);

        Argv curses_argv(c.args);
        CursesOptions curses;
        std::string curses_error;
        const int curses_status = curses_options_parse(curses_argv.argc(), curses_argv.argv(), &curses, &curses_error);
        // An empty reason marks a row that must be taken, so the expected status follows from it
        // and needs no field of its own.
        EXPECT_EQ(curses_status, *c.reason == '\0' ? 0 : 1) << curses_error;
        EXPECT_EQ(curses_status, cli_status) << cli_error;
        // Also compared for rows that are taken, where neither program may leave a message that
        // the other does not.
        EXPECT_EQ(curses_error, cli_error);
        // Needed beside the comparison above, since two equal messages could both be wrong. For a
        // row that is taken the reason is empty and is found in any text, so the check passes.
        EXPECT_NE(curses_error.find(c.reason), std::string::npos) << curses_error;
        if (curses_status != 0)
            continue;
        // The two results are compared with each other, not with a fixed number; what the values
        // must be for the depth and the pattern is settled by the line program's tests above.
        EXPECT_EQ(curses.queue_depth, cli.queue_depth);
        EXPECT_EQ(curses.max_errors, cli.max_errors);
        EXPECT_EQ(curses.pattern, cli.pattern);
        // Looked at only when --narrow was given, so this test does not require both programs to
        // start from the same limit.
        if (c.args[0] == "--narrow") {
            EXPECT_EQ(curses.narrow_limit, cli.narrow_limit);
        }
        // Every option taken in this table shapes the test, so each must extend the screen. A row
        // for one that does not, such as --report, would fail here.
        EXPECT_TRUE(curses_options_extend_screen(curses));
    }
}

// Only an option that shapes the test gives the screen its extra lines;
// --resume takes one disk.
TEST(CursesOptions, WhatExtendsTheScreenAndTheDisksOfAResume)
{
    // `extended` is read only for rows with status 0. --report and a device leave the screen as it
    // was, while --metrics, which also names a folder, extends it.
    const struct {
        std::vector<std::string> args;
        int status;
        bool extended;
    } cases[] = {
        {{}, 0, false},
        {{"--report", "/srv/r", "/dev/sdb"}, 0, false},
        {{"--write-cache"}, 0, true},
        {{"--verify"}, 0, true},
        {{"--overview"}, 0, true},
        {{"--metrics", "/srv/m"}, 0, true},
        {{"--resume", "/srv/r/sdb.json"}, 0, true},
        {{"--resume", "/srv/r/sdb.json", "/dev/sdb"}, 0, true},
        {{"--resume", "/srv/r/sdb.json", "/dev/sdb", "/dev/sdc"}, 1, false},
    };
    for (const auto &c : cases) {
        Argv a(c.args);
        CursesOptions options;
        std::string error;
        ASSERT_EQ(curses_options_parse(a.argc(), a.argv(), &options, &error), c.status) << error;
        if (c.status != 0) {
            // The message is compared whole, and it is the one the line program gives for one
            // report with two devices.
            EXPECT_EQ(error, "--resume goes on with the test of one disk: give one DEVICE, or none for the report's");
            continue;
        }
        // The label needs its own check for the row without words, as there is no first word to
        // show.
        EXPECT_EQ(curses_options_extend_screen(options), c.extended) << (c.args.empty() ? "" : c.args[0]);
    }
}

}  // namespace
