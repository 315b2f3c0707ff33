// SPDX-License-Identifier: GPL-2.0-or-later
// The summary and the progress line over records made here: what is
// listed, what is cut and counted, and what is hidden until it means
// something.
#include <gtest/gtest.h>

#include <errno.h>

#include "libdiskprobe.h"
#include "resume_command.h"
#include "writers/summary.h"
#include "unattended_progress.h"

namespace {

// Takes a record through record_start, one record_block per block in ascending order, and
// record_finish, so the tests format figures that were accumulated rather than typed in. Each pair
// in failed is a block and its errno. The default slow_block of UINT64_MAX is a number the loop
// never reaches, so no block is slow unless a caller names one.
void record_of(DiskRecord &rec, uint64_t blocks, const std::vector<std::pair<uint64_t, int>> &failed,
               uint64_t slow_block = UINT64_MAX, uint64_t slow_us = 0)
{
    rec.device.path = "/dev/sdq";
    // The hex escape ends at the bracket, which is no hex digit, so the model holds a raw ESC
    // followed by [2J.
    rec.device.model = "ACME\x1b[2J DISK   ";
    rec.test = "read";
    rec.first_block = 0;
    rec.blocks_total = blocks;
    // Nothing here sets block_bytes, so the size follows the record's default. The expected texts
    // below rest on 65536: changing that default changes the offsets and LBAs in them.
    rec.end_bytes = blocks * rec.block_bytes;
    record_start(rec);
    for (uint64_t b = 0; b < blocks; ++b) {
        int err = 0;
        for (const auto &[block, e] : failed)
            if (block == b)
                err = e;
        record_block(rec, b, b == slow_block ? slow_us : 100, err);
    }
    record_finish(rec, false);
}

// Searches again one character after the last hit, so overlapping matches count too: "aa" is found
// twice in "aaa". An empty needle would match at each position, the end included.
size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST(Summary, ListsTheFirstFailingBlocksThenCountsTheRest)
{
    std::vector<std::pair<uint64_t, int>> failed;
    // Twenty-five failing blocks, 10 to 34, against a list that ends at block 29. Block 34 fails
    // with another errno; it lies in the part that is cut, so it must add to the totals without
    // appearing among the EIO lines counted below.
    for (uint64_t b = 10; b < 35; ++b)
        failed.push_back({b, b == 34 ? EMEDIUMTYPE : EIO});
    DiskRecord rec;
    record_of(rec, 64, failed);
    const std::string text = summary_text(rec, verdict_of(rec));
    // Block 10 starts at 10 * 65536 = 655360 bytes, which is sector 655360 / 512 = 1280.
    EXPECT_NE(text.find("  Failing blocks (25):\n"
                        "    block 10, offset 655360, LBA 1280: EIO Input/output error\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(count_of(text, ": EIO Input/output error\n"), SUMMARY_FAILING_SHOWN) << text;
    EXPECT_NE(text.find("    block 29, offset"), std::string::npos) << text;
    // Block 30 is the first one cut. The pattern runs up to the E of an error name, so it matches
    // an entry of the failing list and not one of the slowest blocks, which has a time after the
    // colon.
    EXPECT_EQ(text.find("    block 30, offset 1966080, LBA 3840: E"), std::string::npos) << text;
    EXPECT_NE(text.find("    ... and 5 more\n"), std::string::npos) << text;
    // 64 blocks less 25 failed leaves 39. The failed ones also took 100 µs, yet they are counted
    // under error alone.
    EXPECT_NE(text.find("  Classes:  <3ms 39, <10ms 0, <50ms 0, <150ms 0, <500ms 0, >500ms 0, error 25\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  Verdict:  failing\n    25 blocks could not be read.\n"), std::string::npos) << text;
}

TEST(Summary, HeadingSlowestAndVerdictOfAWeakDisk)
{
    DiskRecord rec;
    record_of(rec, 16, {}, 9, 612345);
    const std::string text = summary_text(rec, verdict_of(rec));
    // The model's escape sequence is shown, not sent; its padding dropped.
    EXPECT_EQ(text.find("/dev/sdq (ACME\\x1b[2J DISK), read test\n"), 0u) << text;
    EXPECT_NE(text.find("  Tested:   16 of 16 blocks of 64 KiB (sectors 0-2047)\n"), std::string::npos) << text;
    // Block 9 is at 9 * 65536 = 589824 bytes, or sector 9 * 128 = 1152, and its 612345 µs are
    // printed as 612.3 ms.
    EXPECT_NE(text.find("  Slowest blocks:\n    block 9, offset 589824, LBA 1152: 612.3 ms\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Failing blocks"), std::string::npos) << text;
    EXPECT_EQ(text.find("mismatch"), std::string::npos) << "a read test cannot mismatch\n" << text;
    EXPECT_NE(text.find("  Verdict:  weak\n    1 block took 500 ms or more.\n"), std::string::npos) << text;
}

TEST(ProgressLine, TimeLeftOnlyOnceItMeansSomething)
{
    // The figures are positional, so the order of the fields in ProgressFigures matters. In the
    // third case 25 blocks took 5 s, so the other 75 need 15 s, and the rate is 25 * 65536 / 5 =
    // 327680 bytes a second, shown as 0.3 MB/s. At 2 s no time left is given yet. An ended run
    // reads as done when its blocks are complete and as stopped otherwise.
    const struct {
        ProgressFigures figures;
        const char *line;
    } cases[] = {
        {{0, 100, 0, 65536, 0.5, false}, "/dev/sdq    0.0%      0.0 MB/s  0:00:01 elapsed  0 errors"},
        {{10, 100, 0, 65536, 2.0, false}, "/dev/sdq   10.0%      0.3 MB/s  0:00:02 elapsed  0 errors"},
        {{25, 100, 1, 65536, 5.0, false}, "/dev/sdq   25.0%      0.3 MB/s  0:00:05 elapsed  0:00:15 left  1 error"},
        {{100, 100, 2, 65536, 20.0, true}, "/dev/sdq  100.0%      0.3 MB/s  done in 0:00:20  2 errors"},
        {{40, 100, 0, 65536, 3725.0, true}, "/dev/sdq   40.0%      0.0 MB/s  stopped after 1:02:05  0 errors"},
        // A block that does not answer takes the place of the time left.
        {{1234, 4096, 0, 65536, 90.0, false, true, 1234, 63.4},
         "/dev/sdq   30.1%      0.9 MB/s  0:01:30 elapsed  no answer for 63 s at block 1234, LBA 157952  0 errors"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progress_line("/dev/sdq", c.figures), c.line);
}

// The drive's temperature ends a running line; while the test waits for the
// drive to cool, the pause stands in place of the time left.
TEST(ProgressLine, TheDrivesTemperatureAndAPauseAtItsLimit)
{
    // Starts from the 25 % case of the test above and changes just the heat fields.
    // temperature_resume is set only together with heat_paused, since the pause text needs the
    // degrees at which the test goes on.
    const auto running = [](std::optional<int> celsius, bool paused) {
        ProgressFigures f{25, 100, 1, 65536, 5.0, false};
        f.celsius = celsius;
        f.heat_paused = paused;
        if (paused)
            f.temperature_resume = 65;
        return f;
    };
    // An ended line drops the temperature although 44 °C is set. All 100 blocks in 5 s give
    // 1310720 bytes a second, shown as 1.3 MB/s.
    ProgressFigures ended = running(44, false);
    ended.blocks_done = 100;
    ended.ended = true;
    const struct {
        ProgressFigures figures;
        const char *line;
    } cases[] = {
        {running(std::nullopt, false), "/dev/sdq   25.0%      0.3 MB/s  0:00:05 elapsed  0:00:15 left  1 error"},
        {running(41, false), "/dev/sdq   25.0%      0.3 MB/s  0:00:05 elapsed  0:00:15 left  1 error  41 \u00b0C"},
        {running(-3, false), "/dev/sdq   25.0%      0.3 MB/s  0:00:05 elapsed  0:00:15 left  1 error  -3 \u00b0C"},
        {running(71, true),
         "/dev/sdq   25.0%      0.3 MB/s  0:00:05 elapsed  paused at 71 \u00b0C until 65 \u00b0C  1 error"},
        {ended, "/dev/sdq  100.0%      1.3 MB/s  done in 0:00:05  1 error"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progress_line("/dev/sdq", c.figures), c.line);
}

TEST(ProgressLine, ADiskThatDoesNotAnswerIsNamedInItsOwnSectorsOrAsItsFlush)
{
    ProgressFigures wait;
    wait.blocks_done = 1234;
    wait.blocks_total = 4096;
    wait.seconds = 90.0;
    wait.no_answer = true;
    wait.no_answer_block = 1234;
    wait.no_answer_seconds = 63.4;
    // With sectors of 4096 bytes a block holds 16, so the same block 1234 is LBA 1234 * 16 = 19744
    // instead of 1234 * 128 = 157952.
    ProgressFigures of_4k = wait;
    of_4k.sector_bytes = 4096;
    ProgressFigures flush = wait;
    flush.no_answer_flush = true;
    flush.no_answer_block = 4095;
    flush.blocks_done = 4096;
    const struct {
        const ProgressFigures &figures;
        const char *line;
    } cases[] = {
        {wait, "/dev/sdq   30.1%      0.9 MB/s  0:01:30 elapsed  no answer for 63 s at block 1234, LBA 157952  0 errors"},
        {of_4k, "/dev/sdq   30.1%      0.9 MB/s  0:01:30 elapsed  no answer for 63 s at block 1234, LBA 19744  0 errors"},
        {flush, "/dev/sdq  100.0%      3.0 MB/s  0:01:30 elapsed  no answer for 63 s to the cache flush after block 4095  0 errors"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progress_line("/dev/sdq", c.figures), c.line);
}

TEST(ProgressLine, AStopSaysWhatItWaitsForInPlaceOfTheTimeLeft)
{
    ProgressFigures waiting;
    waiting.blocks_done = 1234;
    waiting.blocks_total = 4096;
    waiting.seconds = 90.0;
    waiting.stopping = true;
    waiting.in_flight = true;
    waiting.no_answer_block = 1234;
    waiting.in_flight_seconds = 3.2;
    ProgressFigures long_wait = waiting;
    long_wait.no_answer = true;
    long_wait.no_answer_seconds = long_wait.in_flight_seconds = 63.4;
    ProgressFigures flush = waiting;
    flush.no_answer_flush = true;
    flush.no_answer_block = 4095;
    // With nothing in flight, the block number and seconds still held in the figures must be
    // ignored: the line says just stopping.
    ProgressFigures nothing_in_flight = waiting;
    nothing_in_flight.in_flight = false;
    // ended outranks stopping: with 1234 of 4096 blocks done the line turns to stopped after and
    // no longer names a wait.
    ProgressFigures ended = waiting;
    ended.ended = true;
    const struct {
        const ProgressFigures &figures;
        const char *line;
    } cases[] = {
        {waiting, "/dev/sdq   30.1%      0.9 MB/s  0:01:30 elapsed  stopping, waiting for block 1234 (LBA 157952) for 3 s  0 errors"},
        // The stop is said rather than the wait, which it names.
        {long_wait, "/dev/sdq   30.1%      0.9 MB/s  0:01:30 elapsed  stopping, waiting for block 1234 (LBA 157952) for 63 s  0 errors"},
        {flush, "/dev/sdq   30.1%      0.9 MB/s  0:01:30 elapsed  stopping, waiting for the cache flush after block 4095 for 3 s  0 errors"},
        {nothing_in_flight, "/dev/sdq   30.1%      0.9 MB/s  0:01:30 elapsed  stopping  0 errors"},
        {ended, "/dev/sdq   30.1%      0.9 MB/s  stopped after 0:01:30  0 errors"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progress_line("/dev/sdq", c.figures), c.line);
}

TEST(ProgressLine, TheReadBackHasItsOwnFiguresAndTheZeroFillCountsItInTheTimeLeft)
{
    // 100 blocks of 64 KiB; the zero-fill took 20 s when the read-back began.
    auto figures = [](uint64_t written, uint64_t read_back, bool verifying, double seconds, bool ended) {
        ProgressFigures f;
        f.blocks_done = written;
        f.blocks_total = 100;
        f.seconds = seconds;
        f.ended = ended;
        f.verify = true;
        f.verifying = verifying;
        f.verify_done = read_back;
        // pass_seconds is the elapsed time at which the read-back began, so its rate counts from
        // there: 50 blocks in 30 - 20 = 10 s is 0.3 MB/s and leaves 10 s for the other 50.
        f.pass_seconds = verifying ? 20.0 : 0.0;
        return f;
    };
    // Resumed in the read-back, which earlier runs took to block 60: this
    // run has read back 20 blocks in 10 s.
    ProgressFigures resumed = figures(100, 80, true, 10.0, false);
    // This run began in the read-back, so no writing time is taken off. The blocks of earlier runs
    // are taken off instead: 80 - 60 = 20 blocks in 10 s is 131072 bytes a second, shown as 0.1
    // MB/s, and the 20 left need another 10 s.
    resumed.pass_seconds = 0;
    resumed.blocks_before = 100;
    resumed.verify_before = 60;
    const struct {
        const char *what;
        ProgressFigures figures;
        const char *line;
    } cases[] = {
        {"reading back the rest", resumed,
         "/dev/sdq  verify   80.0%      0.1 MB/s  0:00:10 elapsed  0:00:10 left  0 errors"},
        // 15 s of writing left, then about 20 s of reading back.
        {"writing", figures(25, 0, false, 5.0, false), "/dev/sdq   25.0%      0.3 MB/s  0:00:05 elapsed  0:00:35 left  0 errors"},
        {"reading back", figures(100, 50, true, 30.0, false),
         "/dev/sdq  verify   50.0%      0.3 MB/s  0:00:30 elapsed  0:00:10 left  0 errors"},
        {"read back", figures(100, 100, true, 40.0, true), "/dev/sdq  verify  100.0%      0.3 MB/s  done in 0:00:40  0 errors"},
        {"stopped reading back", figures(100, 30, true, 26.0, true),
         "/dev/sdq  verify   30.0%      0.3 MB/s  stopped after 0:00:26  0 errors"},
        // Every block written, but the read-back never began.
        {"stopped before the read-back", figures(100, 0, false, 20.0, true),
         "/dev/sdq  100.0%      0.3 MB/s  stopped after 0:00:20  0 errors"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progress_line("/dev/sdq", c.figures), c.line) << c.what;
}

TEST(ProgressLine, TheDrivesSelfTestAndTheNarrowingTakeTheLine)
{
    ProgressFigures self_test;
    self_test.self_test_remaining = 60;
    ProgressFigures self_test_unknown;
    // A marker rather than a percentage: the line then says running and gives no number.
    self_test_unknown.self_test_remaining = static_cast<int>(SELF_TEST_PERCENT_UNKNOWN);
    ProgressFigures narrowing;
    narrowing.blocks_done = narrowing.blocks_total = 100;
    narrowing.failed_blocks = 40;
    // The run has ended with its blocks complete, yet the line must show the narrowing, 12 of 40
    // blocks, in place of the closing text.
    narrowing.ended = true;
    narrowing.narrowing_total = 40;
    narrowing.narrowing_done = 12;
    const struct {
        const ProgressFigures &figures;
        const char *line;
    } cases[] = {
        {self_test, "/dev/sdq  SMART self-test, 60% left"},
        {self_test_unknown, "/dev/sdq  SMART self-test running"},
        {narrowing, "/dev/sdq  narrowing 12 of 40 blocks  40 errors"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progress_line("/dev/sdq", c.figures), c.line);
}

// The command under an interrupted summary: the test, its reports, a
// write's confirmations and the options that shape the test, each word
// as a shell reads it back.
TEST(ResumeCommand, TheTestItsReportsAndWhatShapedIt)
{
    CliOptions read;
    read.mode = CliMode::read;
    read.report_dir = "/srv/it's here";
    read.metrics_dir = "/var/lib/prometheus/node-exporter";
    read.queue_depth = DP_QUEUE_AUTO;
    read.no_smart = true;
    read.narrow_limit = NARROW_ALL;
    read.quiet = true;  // the printing is the new run's own
    read.json = true;
    CliOptions write;
    write.mode = CliMode::write_zeros;
    write.write_cache = true;
    write.max_errors = 3;
    write.queue_depth = 16;
    // A limit of 0 must leave --narrow out of the command, unlike NARROW_ALL above, which is
    // written as all.
    write.narrow_limit = 0;
    write.verify = true;
    // Nothing can be escaped inside single quotes, so a quote in a path closes them, adds an
    // escaped quote and opens them again. A control character needs the $'...' form, and words
    // without special characters stay bare. With several targets the --resume options come first,
    // and only the write adds a --destroy for each device.
    const struct {
        const CliOptions &options;
        std::vector<ResumeTarget> targets;
        const char *command;
    } cases[] = {
        {read, {{"/srv/it's here/sdb-20270104T100000Z-read.json", "/dev/sdb"}},
         "vardo-cli --read --resume '/srv/it'\\''s here/sdb-20270104T100000Z-read.json' --queue-depth auto "
         "--narrow all --no-smart --report '/srv/it'\\''s here' --metrics /var/lib/prometheus/node-exporter"},
        {write, {{"/r/a.json", "/dev/disk/by-id/ata-X"}, {"/r/\x1b[2J.json", "/dev/sdc"}},
         "vardo-cli --write-zeros --resume /r/a.json --resume $'/r/\\x1b[2J.json' --destroy /dev/disk/by-id/ata-X "
         "--destroy /dev/sdc --verify --queue-depth 16 --write-cache --max-errors 3"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resume_command(c.options, c.targets), c.command);
}

}  // namespace
