// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --queue-depth and --write-cache on the rig's fault-injecting
// disks: at every depth exactly the injected blocks fail with their error,
// the slow block keeps at least its delay, the last (partial) block is
// tested and every block of the range is recorded once, in order; an
// interrupt leaves every block that was in flight recorded (and written),
// the disk closed; a failed flush fails the blocks it covered; where
// io_uring is refused the run gives the same results on threads and says so.
#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fault_support.h"

namespace {

using nlohmann::json;
using rig::kBlock;

// 64 whole blocks and a last one of three sectors.
constexpr uint64_t kDiskBytes = 64 * kBlock + 3 * 512;
// Counts the partial block, whose index is 64. It must change together with kDiskBytes.
constexpr uint64_t kDiskBlocks = 65;
// Both ends of a range belong to it, so {20, 22} means three blocks. Block 64 is the short one at
// the end, which makes an error there prove that the tail was tested.
const std::vector<rig::BlockRange> kBad = {{5, 5}, {20, 22}, {64, 64}};
// The same blocks as kBad, written out singly for comparing with a report. The two lists must be
// changed together.
const std::set<uint64_t> kBadBlocks = {5, 20, 21, 22, 64};
// Lies outside kBad, so its delay can show up as a latency; a bad block would be counted as an
// error instead.
constexpr uint64_t kSlowBlock = 40;
constexpr unsigned kSlowMs = 80;

class QueueDepth : public fault::FaultTest {
protected:
    // With deny_errno set, the helper at DENY_IO_URING_PATH becomes the command, and it gets the
    // errno's name and then the real command line. When it is empty the program is started
    // directly, with io_uring left as it is.
    rig::Result cli(const rig::Sandbox &sandbox, const std::vector<std::string> &args,
                    const std::string &deny_errno = "")
    {
        std::vector<std::string> argv;
        if (!deny_errno.empty())
            argv = {DENY_IO_URING_PATH, deny_errno};
        argv.push_back(fault::cli_path());
        argv.insert(argv.end(), args.begin(), args.end());
        return rig::run(sandbox.command(argv), "", 60, program_env());
    }
};

// Builds the arguments for a run on the one disk named sdv. The progress line is not wanted here,
// so tests that wait for it write out their own arguments without --quiet.
std::vector<std::string> test_args(const std::string &mode, const std::vector<std::string> &more)
{
    std::vector<std::string> args = {mode, "/dev/sdv", "--no-smart", "--quiet", "--json"};
    // --force: libblkid's probe of the disk's end meets the bad last block.
    if (mode == "--write-zeros")
        args.insert(args.end(), {"--destroy", "/dev/sdv", "--force"});
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Takes the first line of the output as the report; with no newline, the whole output is used.
// Parsing with exceptions off gives a discarded value on bad JSON, which is why callers assert
// is_object() before reading any field.
json report_of(const rig::Result &r)
{
    const size_t end = r.out.find('\n');
    return json::parse(r.out.substr(0, end), nullptr, false);
}

// Adds up the classes to compare them with the number of blocks done, which shows that each block
// landed in one class. "mismatch" is left out of that sum.
uint64_t classes_sum(const json &report)
{
    uint64_t sum = 0;
    for (const auto &[name, count] : report["classes"].items())
        if (name != "mismatch")
            sum += count.get<uint64_t>();
    return sum;
}

// The blocks of the backing file that read all zero.
std::vector<bool> zeroed_blocks(const std::string &file, uint64_t blocks)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<bool> zeroed;
    std::vector<char> buf(kBlock);
    for (uint64_t b = 0; b < blocks; ++b) {
        in.read(buf.data(), kBlock);
        // The last read of a disk with a partial block is short: for kDiskBytes it gets 1536
        // bytes. gcount limits the check to those, so old bytes left in the buffer are not looked
        // at.
        const auto got = static_cast<size_t>(in.gcount());
        // A block for which nothing could be read counts as not zero, so a backing file that is
        // too short can't pass for a zeroed one.
        bool zero = got != 0;
        for (size_t i = 0; i < got && zero; ++i)
            zero = buf[i] == 0;
        zeroed.push_back(zero);
    }
    return zeroed;
}

// What every run over the faulty disk must show, whatever its depth. The
// slow block's delay is found where the device spent it: on the slow block
// itself, its flight at least the delay and its time nearly all of it (the
// blocks submitted before it end soon after it goes out). A synchronous
// zero-fill at a depth above 1 is the exception: the loop takes no FUA
// writes, so the kernel ends each write with a flush that it holds back
// while writes are in flight, the blocks in flight with the slow one end
// with it, and the delay goes to the first of them, up to `slow_window`
// blocks before it.
void expect_the_disks_truth(const json &report, uint64_t slow_window)
{
    EXPECT_EQ(report["blocks_total"], kDiskBlocks);
    EXPECT_EQ(report["blocks_done"], kDiskBlocks);
    EXPECT_EQ(report["range"]["last_lba"], kDiskBytes / 512 - 1);
    EXPECT_EQ(classes_sum(report), kDiskBlocks) << report["classes"];
    EXPECT_EQ(report["classes"]["error"], kBadBlocks.size());
    std::set<uint64_t> failed;
    for (const json &e : report["errors"]) {
        EXPECT_EQ(e["errno"], EIO) << e;
        failed.insert(e["offset"].get<uint64_t>() / kBlock);
    }
    EXPECT_EQ(failed, kBadBlocks);
    EXPECT_EQ(report["errors"].size(), kBadBlocks.size());
    bool slow_seen = false;
    for (const json &s : report["slowest"]) {
        const uint64_t block = s["offset"].get<uint64_t>() / kBlock;
        if (block <= kSlowBlock && block + slow_window >= kSlowBlock &&
            // Its service time begins at the later of its submission and
            // the last completion of a block sent before it: on a loaded or
            // sanitized run that completion may fall well into its wait.
            s["flight_us"].get<uint64_t>() >= kSlowMs * 1000 && s["us"].get<uint64_t>() >= kSlowMs * 500)
            slow_seen = true;
    }
    EXPECT_TRUE(slow_seen) << report["slowest"];
    uint64_t at_or_above_delay = 0;
    for (const char *c : {"<150ms", "<500ms", ">500ms"})
        at_or_above_delay += report["classes"][c].get<uint64_t>();
    EXPECT_GE(at_or_above_delay, 1u) << report["classes"];
    EXPECT_EQ(report["verdict"], "failing");
}

TEST_F(QueueDepth, EveryDepthFindsExactlyTheInjectedFaults)
{
    const struct {
        const char *mode;
        std::vector<std::string> options;
        int depth;  // 0: auto, any of its depths
        const char *engine;
        bool write_cache;
    } cases[] = {
        {"--read", {"--queue-depth", "1"}, 1, "sync", false},
        {"--read", {"--queue-depth", "4"}, 4, "io_uring", false},
        {"--read", {"--queue-depth", "32"}, 32, "io_uring", false},
        {"--read", {"--queue-depth", "auto"}, 0, "io_uring", false},
        {"--write-zeros", {"--queue-depth", "1"}, 1, "sync", false},
        {"--write-zeros", {"--queue-depth", "4"}, 4, "io_uring", false},
        {"--write-zeros", {"--queue-depth", "32"}, 32, "io_uring", false},
        {"--write-zeros", {"--write-cache"}, 1, "io_uring", true},
        {"--write-zeros", {"--write-cache", "--queue-depth", "32"}, 32, "io_uring", true},
        {"--write-zeros", {"--write-cache", "--queue-depth", "auto"}, 0, "io_uring", true},
    };
    for (const auto &c : cases) {
        const std::string name = std::string(c.mode) + " " + c.options.back() + (c.write_cache ? " cache" : "");
        SCOPED_TRACE(name);
        fault::GuardedDisk g(kDiskBytes, kBad, {{kSlowBlock, kSlowBlock, kSlowMs}}, 11);
        const rig::Result r = cli(g.sandbox, test_args(c.mode, c.options));
        ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
        const json report = report_of(r);
        ASSERT_TRUE(report.is_object()) << r.out;
        const bool write = std::string(c.mode) == "--write-zeros";
        const bool synchronous_at_depth = write && !c.write_cache && c.depth != 1;
        expect_the_disks_truth(report, synchronous_at_depth ? 31 : 0);
        const json &io = report["io"];
        if (c.depth != 0) {
            EXPECT_EQ(io["queue_depth"], c.depth) << io;
        } else {
            EXPECT_TRUE(io["queue_depth_auto"].get<bool>()) << io;
            const std::set<int> probed = {1, 4, 16, 32};
            EXPECT_EQ(probed.count(io["queue_depth"].get<int>()), 1u) << io;
            // 65 blocks: the range ends within the first steps of 128.
            EXPECT_GE(io["probe"].size(), 1u) << io;
        }
        EXPECT_EQ(io["engine"], c.engine) << io;
        EXPECT_EQ(io["write_cache"], c.write_cache) << io;
        if (c.write_cache) {
            EXPECT_EQ(io["flushes"], 1) << io;  // less than 256 MiB: the one at the end
            EXPECT_EQ(io["flushes_failed"], 0) << io;
        }
        if (write) {
            const std::vector<bool> zeroed = zeroed_blocks(g.disk.backing_file(), kDiskBlocks);
            for (uint64_t b = 0; b < kDiskBlocks; ++b)
                EXPECT_EQ(zeroed[b], kBadBlocks.count(b) == 0) << "block " << b;
        } else {
            g.guard.check();
        }
        EXPECT_DISK_CLOSED(g.disk.device());
    }
}

TEST_F(QueueDepth, AnInterruptLeavesEveryBlockInFlightRecorded)
{
    // 50 ms a block (the server answers several at once): the signal comes
    // with the first progress line, a second into the run, with blocks in
    // flight; on the disk exactly the recorded blocks are zero.
    for (const char *depth : {"1", "4", "32"}) {
        SCOPED_TRACE(std::string("depth ") + depth);
        // One at a time, 512 blocks of 50 ms take 25.6 s. The run must outlast its first progress
        // line at all three depths; with far fewer blocks or a shorter delay it could finish
        // before the signal, and the check that done is below blocks would fail.
        constexpr uint64_t blocks = 512;
        fault::GuardedDisk g(blocks * kBlock, {}, {{0, blocks - 1, 50}}, 12);
        // The arguments are written out because test_args adds --quiet, and this test waits for
        // the progress line.
        rig::Child child(g.sandbox.command({fault::cli_path(), "--write-zeros", "/dev/sdv", "--destroy",
                                            "/dev/sdv", "--no-smart", "--json", "--queue-depth", depth}),
                         program_env());
        // The percent sign in the error output marks the first progress line, which shows that the
        // run is under way. A fixed sleep could send the signal too early on a slow machine.
        ASSERT_TRUE(fault::wait_until([&] { return child.stderr_text().find('%') != std::string::npos; }, 20))
            << child.stdout_text() << child.stderr_text();
        child.signal(SIGINT);
        int status = -1, sig = 0;
        ASSERT_TRUE(child.wait_exit(30, &status, &sig)) << child.stderr_text();
        // An interrupted run still ends by itself with status 4 and prints its report. If the
        // signal had killed it, sig would show that in the message.
        EXPECT_EQ(status, 4) << "signal " << sig << "\n" << child.stdout_text() << child.stderr_text();
        const json report = json::parse(child.stdout_text().substr(0, child.stdout_text().find('\n')),
                                        nullptr, false);
        ASSERT_TRUE(report.is_object()) << child.stdout_text();
        EXPECT_TRUE(report["interrupted"].get<bool>());
        const uint64_t done = report["blocks_done"].get<uint64_t>();
        // The count must lie strictly between none and all, otherwise the signal came too early or
        // too late to test anything.
        EXPECT_GT(done, 0u);
        EXPECT_LT(done, blocks);
        EXPECT_EQ(classes_sum(report), done);
        const std::vector<bool> zeroed = zeroed_blocks(g.disk.backing_file(), blocks);
        // The recorded blocks must be an unbroken run from block 0. With done at 40, blocks 0 to
        // 39 are zero and 40 to 511 are not. A block written but not recorded fails this just as
        // one recorded but not written does.
        for (uint64_t b = 0; b < blocks; ++b)
            EXPECT_EQ(zeroed[b], b < done) << "block " << b << " of " << done << " recorded";
        EXPECT_DISK_CLOSED(g.disk.device());
    }
}

TEST_F(QueueDepth, AFailedFlushFailsTheBlocksItCovered)
{
    // Covers a single block in flight and several, since the blocks a flush covers must be tracked
    // in both cases.
    for (const char *depth : {"1", "16"}) {
        SCOPED_TRACE(std::string("depth ") + depth);
        rig::ReadBackFaults faults;
        // Makes the disk's flush fail although the writes before it were accepted, so the error
        // arrives after those blocks looked finished.
        faults.fail_flush = true;
        rig::FaultyDisk disk(16 * kBlock, {{3, 3}}, {}, faults);
        disk.fill_pattern(13);
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        const rig::Result r = cli(sandbox, test_args("--write-zeros", {"--write-cache", "--queue-depth", depth}));
        ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
        const json report = report_of(r);
        ASSERT_TRUE(report.is_object()) << r.out;
        // 16 blocks are 1 MiB, far below the 256 MiB between flushes, so the one flush comes at
        // the end and covers the whole run.
        EXPECT_EQ(report["io"]["flushes"], 1);
        EXPECT_EQ(report["io"]["flushes_failed"], 1);
        // Block 3 fails in its own write and the other 15 through the flush. The total must be 16
        // and not 17: a block that has already failed is not counted again.
        EXPECT_EQ(report["classes"]["error"], 16);
        EXPECT_EQ(report["errors"].size(), 16u);
        for (const json &e : report["errors"])
            EXPECT_EQ(e["errno"], EIO) << e;
        EXPECT_DISK_CLOSED(disk.device());
    }
}

TEST_F(QueueDepth, WithIoUringRefusedTheRunGivesTheSameResultsOnThreads)
{
    const struct {
        const char *refusal;
        const char *mode;
        std::vector<std::string> options;
        int depth;  // 0: auto
        const char *message;
    } cases[] = {
        {"EPERM", "--read", {"--queue-depth", "8"}, 8, "io_uring refused (Operation not permitted); up to 8 blocks"},
        {"ENOSYS", "--read", {"--queue-depth", "auto"}, 0, "io_uring refused (Function not implemented); up to 32 blocks"},
        {"EPERM", "--write-zeros", {"--queue-depth", "16"}, 16, "on a thread each instead"},
        {"EPERM", "--write-zeros", {"--write-cache", "--queue-depth", "4"}, 4, "up to 4 blocks in flight"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.refusal) + " " + c.mode + " " + c.options.back());
        fault::GuardedDisk g(kDiskBytes, kBad, {{kSlowBlock, kSlowBlock, kSlowMs}}, 14);
        const rig::Result r = cli(g.sandbox, test_args(c.mode, c.options), c.refusal);
        ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("threads (io_uring refused: E"), std::string::npos) << r.err;
        const json report = report_of(r);
        ASSERT_TRUE(report.is_object()) << r.out;
        const bool write = std::string(c.mode) == "--write-zeros";
        expect_the_disks_truth(report, write ? 31 : 0);
        EXPECT_EQ(report["io"]["engine"], "threads");
        EXPECT_EQ(report["io"]["io_uring_refused_errno"],
                  std::string(c.refusal) == "ENOSYS" ? ENOSYS : EPERM);
        if (c.depth != 0) {
            EXPECT_EQ(report["io"]["queue_depth"], c.depth);
        }
        if (!write)
            g.guard.check();
        EXPECT_DISK_CLOSED(g.disk.device());
    }
}

}  // namespace

namespace {

TEST_F(QueueDepth, SeveralDisksAtOnceEachWithItsOwnQueue)
{
    // The two disks have different faults, so results that got mixed up between them would show.
    // "failing" lists singly the blocks that "bad" gives as inclusive ranges.
    const struct {
        const char *name;
        std::vector<rig::BlockRange> bad;
        std::set<uint64_t> failing;
    } disks[] = {{"sdv", {{3, 4}}, {3, 4}}, {"sdw", {{30, 30}, {60, 62}}, {30, 60, 61, 62}}};
    for (const char *depth : {"4", "auto"}) {
        SCOPED_TRACE(std::string("depth ") + depth);
        std::vector<rig::FaultyDisk> faulty;
        rig::Sandbox sandbox;
        for (const auto &d : disks) {
            // Adding the second disk can relocate the first one inside the vector after its device
            // was handed to the sandbox. FaultyDisk must therefore keep its device unchanged when
            // it is moved.
            faulty.emplace_back(64 * kBlock, d.bad, std::vector<rig::SlowRange>{});
            sandbox.add_disk(d.name, faulty.back().device(), faulty.back().size());
        }
        const rig::Result r = cli(sandbox, {"--read", "/dev/sdv", "/dev/sdw", "--no-smart", "--quiet", "--json",
                                            "--queue-depth", depth});
        ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
        // Keyed by device path, so the test does not depend on which disk finishes and prints
        // first.
        std::map<std::string, json> reports;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const json report = json::parse(line, nullptr, false);
            ASSERT_TRUE(report.is_object()) << line;
            reports[report["device"]["path"].get<std::string>()] = report;
        }
        // Must hold before the lookups below: operator[] on a map would quietly add an empty entry
        // for a missing disk.
        ASSERT_EQ(reports.size(), 2u) << r.out;
        for (const auto &d : disks) {
            const json &report = reports["/dev/" + std::string(d.name)];
            std::set<uint64_t> failed;
            for (const json &e : report["errors"])
                failed.insert(e["offset"].get<uint64_t>() / kBlock);
            EXPECT_EQ(failed, d.failing) << d.name;
            EXPECT_EQ(report["blocks_done"], 64) << d.name;
            EXPECT_EQ(report["io"]["engine"], "io_uring") << d.name;
            // A fixed depth applies to each disk's queue and is not shared out between them, so
            // both must report 4. Under auto the disks may settle on different depths, so just the
            // flag is compared.
            if (std::string(depth) == "4") {
                EXPECT_EQ(report["io"]["queue_depth"], 4) << d.name;
            } else {
                EXPECT_TRUE(report["io"]["queue_depth_auto"].get<bool>()) << d.name;
            }
        }
        for (const auto &f : faulty)
            EXPECT_DISK_CLOSED(f.device());
    }
}

}  // namespace

namespace {

TEST_F(QueueDepth, TheWriteCacheIsFlushedEvery256MiBAndAtTheEnd)
{
    // 256 MiB and two blocks: one flush at 256 MiB, one at the end.
    constexpr uint64_t blocks = 256 * 16 + 2;
    // Blocks are 64 KiB, 16 to the MiB, so 256 * 16 of them reach the flush mark. The two extra
    // blocks leave something for the flush at the end to cover.
    rig::TestDisk disk(blocks * kBlock);
    disk.fill_pattern(15);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    for (const char *depth : {"1", "16"}) {
        SCOPED_TRACE(std::string("depth ") + depth);
        const rig::Result r = cli(sandbox, test_args("--write-zeros", {"--write-cache", "--queue-depth", depth}));
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        const json report = report_of(r);
        ASSERT_TRUE(report.is_object()) << r.out;
        EXPECT_EQ(report["blocks_done"], blocks);
        EXPECT_EQ(report["io"]["flushes"], 2) << report["io"];
        EXPECT_EQ(report["io"]["flushes_failed"], 0) << report["io"];
        // The text stops before the time of the slowest flush, which changes from run to run.
        EXPECT_NE(r.err.find("Cache:    written through the write cache, 2 flushes, slowest "), std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(rig::all_zero(disk.device(), disk.size()));
    EXPECT_DISK_CLOSED(disk.device());
}

}  // namespace

namespace {

TEST_F(QueueDepth, AStopOfTheProcessIsNotInTheBlocksInFlight)
{
    // 300 ms a block, 4 in flight; the process is stopped for 1.5 s with
    // blocks in flight: they are timed again, none keeps the stop. (A loaded
    // machine may make a block weak, never 1.5 s.)
    constexpr uint64_t blocks = 32;
    // 32 blocks of 300 ms, four at a time, take about 2.4 s. That leaves room for the first
    // progress line and still has blocks in flight when the stop comes.
    fault::GuardedDisk g(blocks * kBlock, {}, {{0, blocks - 1, 300}}, 16);
    rig::Child child(g.sandbox.command({fault::cli_path(), "--read", "/dev/sdv", "--no-smart", "--json",
                                        "--queue-depth", "4"}),
                     program_env());
    ASSERT_TRUE(fault::wait_until([&] { return child.stderr_text().find('%') != std::string::npos; }, 20))
        << child.stderr_text();
    // SIGSTOP can't be caught, so the program gets no warning and can notice the gap only after
    // SIGCONT.
    child.signal(SIGSTOP);
    fault::sleep_ms(1500);
    child.signal(SIGCONT);
    int status = -1, sig = 0;
    ASSERT_TRUE(child.wait_exit(60, &status, &sig)) << child.stderr_text();
    // Status 3 is accepted beside 0 because load may make a block weak, which is not what this
    // test is about.
    EXPECT_TRUE(status == 0 || status == 3) << status << child.stdout_text() << child.stderr_text();
    const json report = json::parse(child.stdout_text().substr(0, child.stdout_text().find('\n')), nullptr, false);
    ASSERT_TRUE(report.is_object()) << child.stdout_text();
    EXPECT_EQ(report["blocks_done"], blocks);
    EXPECT_FALSE(report["interrupted"].get<bool>());
    // The limit is 1.4 s, a little under the 1.5 s stop, so a block that kept the stop in its time
    // would exceed it. The lower limit below shows that the real 300 ms delay was still measured
    // and not dropped.
    EXPECT_LT(report["latency_us"]["max"].get<uint64_t>(), 1400000u) << report["slowest"];
    EXPECT_GE(report["latency_us"]["max"].get<uint64_t>(), 300000u) << report["slowest"];
    g.guard.check();
    EXPECT_DISK_CLOSED(g.disk.device());
}

}  // namespace

namespace {

TEST_F(QueueDepth, ARangeIsTestedWholeAndOnlyItAtEveryDepth)
{
    // Sectors 2304-2900: blocks 18 to 22, of which 20-22 are bad.
    for (const char *depth : {"4", "32", "auto"}) {
        SCOPED_TRACE(std::string("depth ") + depth);
        fault::GuardedDisk g(kDiskBytes, kBad, {}, 17);
        const rig::Result r = cli(g.sandbox, test_args("--read", {"--range", "2304-2900", "--queue-depth", depth}));
        ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
        const json report = report_of(r);
        ASSERT_TRUE(report.is_object()) << r.out;
        // Blocks 18 to 22 make five, counted with both ends.
        EXPECT_EQ(report["blocks_total"], 5);
        EXPECT_EQ(report["blocks_done"], 5);
        EXPECT_EQ(report["range"]["first_lba"], 2304);
        // The end is rounded up to a whole block: sector 2900 lies in block 22, whose last sector
        // is 23 * 128 - 1 = 2943. The start needs no rounding, as 2304 is 18 * 128.
        EXPECT_EQ(report["range"]["last_lba"], 2943);
        std::set<uint64_t> failed;
        for (const json &e : report["errors"])
            failed.insert(e["offset"].get<uint64_t>() / kBlock);
        // The disk is also bad at blocks 5 and 64. They lie outside the range, so finding either
        // here would mean that the run left it.
        EXPECT_EQ(failed, (std::set<uint64_t>{20, 21, 22}));
        EXPECT_EQ(classes_sum(report), 5u);
        g.guard.check();
    }
}

}  // namespace

namespace {

// The read-back reads at the zero-fill's depth (auto's choice), also on
// threads where io_uring is refused.
TEST_F(QueueDepth, TheReadBackFollowsAQueuedZeroFill)
{
    // An empty refusal means that cli starts the program without the helper, so the first two rows
    // may use io_uring.
    const struct {
        std::vector<std::string> options;
        const char *refusal;
    } cases[] = {
        {{"--queue-depth", "16"}, ""},
        {{"--write-cache", "--queue-depth", "auto"}, ""},
        {{"--queue-depth", "8"}, "EPERM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.back() + " " + c.refusal);
        fault::GuardedDisk g(64 * kBlock, {}, {}, 18);
        // --verify goes into a copy, so the last word of c.options stays the depth, which the
        // checks below read back from it.
        std::vector<std::string> more = c.options;
        more.push_back("--verify");
        const rig::Result r = cli(g.sandbox, test_args("--write-zeros", more), c.refusal);
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        const json report = report_of(r);
        ASSERT_TRUE(report.is_object()) << r.out;
        EXPECT_EQ(report["blocks_done"], 64);
        // blocks_done counts the blocks read back and verified those found good. With no faults on
        // the disk both must be all 64.
        EXPECT_EQ(report["verify"]["blocks_done"], 64) << report["verify"];
        EXPECT_EQ(report["verify"]["verified"], 64) << report["verify"];
        // Comparing the two reported depths also works for auto, whose choice isn't known
        // beforehand.
        EXPECT_EQ(report["verify"]["queue_depth"], report["io"]["queue_depth"]) << report["verify"];
        // For the fixed rows the depth is also compared with the number asked for, since two equal
        // but wrong depths would pass the check above.
        if (c.options.back() != "auto") {
            EXPECT_EQ(report["verify"]["queue_depth"], std::stoi(c.options.back()));
        }
        EXPECT_EQ(report["verdict"], "healthy");
        EXPECT_TRUE(rig::all_zero(g.disk.backing_file(), g.disk.size()));
    }
}

}  // namespace

namespace {

// A fault disk whose server logs every request it receives, the only disk
// (sdv) of a sandbox of its own; its loop in direct I/O (requests on to the
// server at once, several at a time) or not (served one at a time, in order).
struct LoggedDisk {
    LoggedDisk(uint64_t bytes, std::vector<rig::BlockRange> bad, std::vector<rig::SlowRange> slow,
               rig::ReadBackFaults faults = {}, bool direct_io = true)
        : disk(bytes, std::move(bad), std::move(slow), std::move(faults), {}, {direct_io, true})
    {
        sandbox.add_disk("sdv", disk.device(), disk.size());
    }
    // The data requests (reads and writes) the disk received.
    std::vector<rig::DiskRequest> transfers() const
    {
        std::vector<rig::DiskRequest> data;
        for (const rig::DiskRequest &r : disk.requests())
            if (r.kind != 'F')
                data.push_back(r);
        return data;
    }
    // The most requests of a kind at the disk at once.
    unsigned most_at_once(char kind = 'R') const
    {
        unsigned most = 0;
        for (const rig::DiskRequest &r : transfers())
            if (r.kind == kind)
                most = std::max(most, r.inflight);
        return most;
    }

    rig::FaultyDisk disk;
    rig::Sandbox sandbox;
};

#define SKIP_WITHOUT_DIRECT_LOOP(logged)                                                   \
    do {                                                                                  \
        if (!(logged).disk.loop_direct_io())                                              \
            GTEST_SKIP() << "the kernel runs no loop over the FUSE file with direct I/O"; \
    } while (0)

// Failing blocks of a report, by block number, and their error entries.
std::map<uint64_t, json> errors_by_block(const json &report)
{
    std::map<uint64_t, json> errors;
    for (const json &e : report["errors"])
        errors[e["offset"].get<uint64_t>() / kBlock] = e;
    return errors;
}

// A block's time as its cell gives it (one block a cell on these disks).
uint64_t block_time_us(const json &report, uint64_t block)
{
    EXPECT_EQ(report["cell_blocks"], 1) << "the disk is too large for a cell a block";
    return report["cells"].at(block).at(4).get<uint64_t>();
}

TEST_F(QueueDepth, EachBlockReachesTheDiskAsARequestOfItsOwn)
{
    // 5 ms a block, so that the blocks in flight meet at the disk.
    const struct {
        const char *mode;
        const char *depth;
        const char *refusal;
    } cases[] = {
        {"--read", "4", ""}, {"--read", "32", ""}, {"--write-zeros", "4", ""}, {"--write-zeros", "32", ""},
        {"--read", "8", "EPERM"}, {"--write-zeros", "16", "EPERM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " depth " + c.depth + " " + c.refusal);
        constexpr uint64_t blocks = 256;
        LoggedDisk logged(blocks * kBlock, {}, {{0, blocks - 1, 5}});
        SKIP_WITHOUT_DIRECT_LOOP(logged);
        const rig::Result r = cli(logged.sandbox, test_args(c.mode, {"--queue-depth", c.depth}), c.refusal);
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        const json report = report_of(r);
        ASSERT_TRUE(report.is_object()) << r.out;
        EXPECT_EQ(report["blocks_done"], blocks);
        const char kind = std::string(c.mode) == "--read" ? 'R' : 'W';
        std::map<uint64_t, unsigned> asked;  // block -> requests of the test's kind
        // A zero-fill's reads are libblkid's look at the disk, not blocks.
        for (const rig::DiskRequest &req : logged.transfers()) {
            if (req.kind != kind)
                continue;
            EXPECT_EQ(req.bytes, kBlock) << req.kind << " at " << req.offset;
            EXPECT_EQ(req.offset % kBlock, 0u) << req.kind << " of " << req.bytes;
            asked[req.offset / kBlock] += 1;
        }
        EXPECT_EQ(asked.size(), blocks);
        const unsigned depth = static_cast<unsigned>(std::stoi(c.depth));
        EXPECT_GE(logged.most_at_once(kind), 2u) << "the blocks never met at the disk";
        EXPECT_LE(logged.most_at_once(kind), depth);
    }
}

TEST_F(QueueDepth, TheSlowBlockIsTheOneTheDeviceWasSlowOn)
{
    // One block 400 ms late: alone in its class, at the head of the slowest,
    // whether the device serves the blocks in flight at once (a loop with
    // direct I/O) or one after the other in order (a loop without it, where
    // the blocks behind the slow one wait as long).
    constexpr uint64_t blocks = 1100, slow_block = 1000;
    constexpr unsigned slow_ms = 400;
    for (const bool direct_io : {true, false}) {
        for (const char *depth : {"4", "32"}) {
            SCOPED_TRACE(std::string(direct_io ? "direct" : "in order") + " depth " + depth);
            LoggedDisk logged(blocks * kBlock, {}, {{slow_block, slow_block, slow_ms}}, {}, direct_io);
            if (direct_io)
                SKIP_WITHOUT_DIRECT_LOOP(logged);
            const rig::Result r = cli(logged.sandbox, test_args("--read", {"--queue-depth", depth}));
            ASSERT_TRUE(r.exit_status == 0 || r.exit_status == 3) << r.out << r.err;
            const json report = report_of(r);
            ASSERT_TRUE(report.is_object()) << r.out;
            // The fixture: in order means one request at the disk at a time.
            if (!direct_io) {
                EXPECT_EQ(logged.most_at_once(), 1u);
            }
            EXPECT_EQ(report["classes"]["<500ms"], 1) << report["classes"] << report["slowest"];
            EXPECT_EQ(report["classes"][">500ms"], 0) << report["classes"];
            const json &head = report["slowest"].at(0);
            EXPECT_EQ(head["offset"], slow_block * kBlock) << report["slowest"];
            // Nearly all of the delay: the blocks submitted before it may
            // still end after it went out.
            EXPECT_GE(head["us"].get<uint64_t>(), slow_ms * 900u) << head;
            EXPECT_GE(head["flight_us"].get<uint64_t>(), slow_ms * 1000u) << head;
            EXPECT_LT(report["slowest"].at(1)["us"].get<uint64_t>(), 150000u) << report["slowest"];
            EXPECT_EQ(block_time_us(report, slow_block), head["us"].get<uint64_t>());
        }
    }
}

TEST_F(QueueDepth, ABlockThatFailedInFlightStaysFailingAtEveryDepth)
{
    // Blocks 10-19 fail their first read only, block 30 too but 300 ms
    // late: at every depth they are failing and read well when narrowed;
    // in company block 30 is tried again alone, and that fast answer is its
    // time (one block at a time, its first answer is).
    constexpr uint64_t slow_flaky = 30;
    for (const char *depth : {"1", "4", "32"}) {
        SCOPED_TRACE(std::string("depth ") + depth);
        rig::ReadBackFaults faults;
        faults.flaky = {{10, 19, 0}, {slow_flaky, slow_flaky, 300}};
        LoggedDisk logged(64 * kBlock, {}, {}, faults);
        const rig::Result r = cli(logged.sandbox, test_args("--read", {"--queue-depth", depth}));
        ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
        const json report = report_of(r);
        ASSERT_TRUE(report.is_object()) << r.out;
        EXPECT_EQ(report["verdict"], "failing");
        EXPECT_EQ(report["blocks_done"], 64);
        const std::map<uint64_t, json> errors = errors_by_block(report);
        std::set<uint64_t> failing;
        for (const auto &[block, e] : errors) {
            failing.insert(block);
            EXPECT_EQ(e["errno"], EIO) << e;
            EXPECT_EQ(e["sectors"], json::array()) << "read well when read again: " << e;
        }
        EXPECT_EQ(failing, (std::set<uint64_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, slow_flaky}));
        EXPECT_EQ(report["classes"]["error"], 11);
        if (std::string(depth) == "1") {
            EXPECT_GE(block_time_us(report, slow_flaky), 300000u);
        } else {
            EXPECT_LT(block_time_us(report, slow_flaky), 150000u);
        }
    }
}

TEST_F(QueueDepth, MaxErrorsStopsAtExactlyThatManyFailingBlocks)
{
    // Blocks 10-69 fail: with --max-errors 3 the test stops at block 12 in
    // every pass and at every depth; the blocks in flight after it are
    // waited for and left untested.
    const struct {
        const char *name;
        const char *mode;
        const char *depth;
        bool read_back;
    } cases[] = {
        {"read 1", "--read", "1", false},        {"read 4", "--read", "4", false},
        {"read 32", "--read", "32", false},      {"zero-fill 32", "--write-zeros", "32", false},
        {"read-back 1", "--write-zeros", "1", true}, {"read-back 32", "--write-zeros", "32", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig::ReadBackFaults faults;
        std::vector<rig::BlockRange> bad;
        if (c.read_back)
            faults.unreadable = {{10, 69}};
        else
            bad = {{10, 69}};
        LoggedDisk logged(256 * kBlock, bad, {}, faults);
        std::vector<std::string> more = {"--max-errors", "3", "--queue-depth", c.depth};
        if (c.read_back)
            more.push_back("--verify");
        const rig::Result r = cli(logged.sandbox, test_args(c.mode, more));
        ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
        const json report = report_of(r);
        ASSERT_TRUE(report.is_object()) << r.out;
        std::set<uint64_t> failing;
        for (const auto &[block, e] : errors_by_block(report))
            failing.insert(block);
        EXPECT_EQ(failing, (std::set<uint64_t>{10, 11, 12})) << report["errors"];
        EXPECT_EQ(report["classes"]["error"], 3) << report["classes"];
        EXPECT_EQ(report["state"], "stopped");
        EXPECT_NE(report["stop_reason"].get<std::string>().find("(--max-errors 3)"), std::string::npos)
            << report["stop_reason"];
        if (c.read_back) {
            EXPECT_EQ(report["blocks_done"], 256);
            EXPECT_EQ(report["verify"]["blocks_done"], 13) << report["verify"];
        } else {
            EXPECT_EQ(report["blocks_done"], 13);
            EXPECT_EQ(classes_sum(report), 13u) << report["classes"];
        }
        EXPECT_DISK_CLOSED(logged.disk.device());
    }
}

TEST_F(QueueDepth, AfterAStopOfTheProcessNoMoreThanTheDepthReachTheDisk)
{
    // 100 ms a block, 4 in flight; stopped for a second with blocks in
    // flight, which the disk answers meanwhile: they go again, and never
    // more than 4 requests are at the disk at once.
    constexpr uint64_t blocks = 64;
    LoggedDisk logged(blocks * kBlock, {}, {{0, blocks - 1, 100}});
    SKIP_WITHOUT_DIRECT_LOOP(logged);
    rig::Child child(logged.sandbox.command({fault::cli_path(), "--read", "/dev/sdv", "--no-smart", "--json",
                                             "--queue-depth", "4"}),
                     program_env());
    ASSERT_TRUE(fault::wait_until([&] { return child.stderr_text().find('%') != std::string::npos; }, 20))
        << child.stderr_text();
    ASSERT_TRUE(fault::wait_until([&] { return logged.transfers().size() >= 8; }, 20));
    child.signal(SIGSTOP);
    fault::sleep_ms(1000);
    const size_t before_continue = logged.transfers().size();
    child.signal(SIGCONT);
    int status = -1, sig = 0;
    ASSERT_TRUE(child.wait_exit(60, &status, &sig)) << child.stderr_text();
    EXPECT_TRUE(status == 0 || status == 3) << status << child.stdout_text() << child.stderr_text();
    const json report = json::parse(child.stdout_text().substr(0, child.stdout_text().find('\n')), nullptr, false);
    ASSERT_TRUE(report.is_object()) << child.stdout_text();
    EXPECT_EQ(report["blocks_done"], blocks);
    EXPECT_GT(logged.transfers().size(), before_continue + 4) << "nothing was sent again";
    EXPECT_LE(logged.most_at_once(), 4u);
    EXPECT_GE(logged.most_at_once(), 2u);
}

TEST_F(QueueDepth, OnThreadsTheBlocksInFlightAreAtTheDiskTogether)
{
    // io_uring refused: 8 threads, 8 slow blocks served at once, never more.
    constexpr uint64_t blocks = 64;
    LoggedDisk logged(blocks * kBlock, {}, {{0, blocks - 1, 100}});
    SKIP_WITHOUT_DIRECT_LOOP(logged);
    const rig::Result r = cli(logged.sandbox, test_args("--read", {"--queue-depth", "8"}), "EPERM");
    ASSERT_TRUE(r.exit_status == 0 || r.exit_status == 3) << r.out << r.err;
    const json report = report_of(r);
    ASSERT_TRUE(report.is_object()) << r.out;
    EXPECT_EQ(report["io"]["engine"], "threads");
    EXPECT_EQ(report["io"]["queue_depth"], 8);
    EXPECT_EQ(logged.most_at_once(), 8u);
}

TEST_F(QueueDepth, AFlushFailingAtTheFirst256MiBFailsExactlyTheBlocksItCovered)
{
    // 256 MiB and two blocks through the cache; the first flush fails (the
    // one at 256 MiB), the one at the end does not.
    constexpr uint64_t blocks = 256 * 16 + 2;
    for (const char *depth : {"1", "16"}) {
        SCOPED_TRACE(std::string("depth ") + depth);
        rig::ReadBackFaults faults;
        faults.fail_flush_once = true;
        LoggedDisk logged(blocks * kBlock, {}, {}, faults);
        const rig::Result r = cli(logged.sandbox, test_args("--write-zeros", {"--write-cache", "--queue-depth", depth}));
        ASSERT_EQ(r.exit_status, 2) << r.out.substr(0, 2000) << r.err;
        const json report = report_of(r);
        ASSERT_TRUE(report.is_object()) << r.out.substr(0, 2000);
        EXPECT_EQ(report["io"]["flushes"], 2) << report["io"];
        EXPECT_EQ(report["io"]["flushes_failed"], 1) << report["io"];
        const std::map<uint64_t, json> errors = errors_by_block(report);
        ASSERT_EQ(errors.size(), 4096u);
        EXPECT_EQ(errors.begin()->first, 0u);
        EXPECT_EQ(errors.rbegin()->first, 4095u);
        EXPECT_EQ(report["classes"]["error"], 4096);
    }
}

}  // namespace

namespace {

// The probe of auto over a disk that answers every block 20 ms late and
// serves up to 16 at once, large enough for all four steps: each depth has
// its figure, the depth kept is the smallest within 5 % of the fastest by
// those figures, a stop of the process during the first step is not in its
// figure (at most 3.3 MB/s at depth 1: 64 KiB in 20 ms), and the read-back
// of a zero-fill reads at the depth its probe chose.
TEST_F(QueueDepth, AutoKeepsTheSmallestDepthWithinFivePercentOfTheFastest)
{
    constexpr uint64_t blocks = 1024;
    constexpr unsigned block_ms = 20;
    constexpr int probe_depths[] = {1, 4, 16, 32};
    const double depth_1_most = static_cast<double>(kBlock) / (block_ms / 1000.0) / 1e6;
    const struct {
        const char *name;
        const char *mode;
        bool stopped;
        bool verify;
    } cases[] = {
        {"read", "--read", false, false},
        {"read stopped in its first step", "--read", true, false},
        {"zero-fill and its read-back", "--write-zeros", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoggedDisk logged(blocks * kBlock, {}, {{0, blocks - 1, block_ms}});
        SKIP_WITHOUT_DIRECT_LOOP(logged);
        std::vector<std::string> args = test_args(c.mode, {"--queue-depth", "auto"});
        if (c.verify)
            args.push_back("--verify");
        args.insert(args.begin(), fault::cli_path());
        rig::Child child(logged.sandbox.command(args), program_env());
        if (c.stopped) {
            ASSERT_TRUE(fault::wait_until([&] { return logged.transfers().size() >= 10; }, 20));
            child.signal(SIGSTOP);
            fault::sleep_ms(2000);
            child.signal(SIGCONT);
        }
        int status = -1, sig = 0;
        ASSERT_TRUE(child.wait_exit(120, &status, &sig)) << child.stderr_text();
        ASSERT_TRUE(status == 0 || status == 3) << status << " " << sig << child.stderr_text();
        const json report = json::parse(child.stdout_text().substr(0, child.stdout_text().find('\n')), nullptr, false);
        ASSERT_TRUE(report.is_object()) << child.stdout_text();
        const json &io = report["io"];
        ASSERT_EQ(io["probe"].size(), 4u) << io;
        double fastest = 0;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(io["probe"][i]["depth"], probe_depths[i]) << io;
            EXPECT_GT(io["probe"][i]["mb_per_s"].get<double>(), 0) << io;
            fastest = std::max(fastest, io["probe"][i]["mb_per_s"].get<double>());
        }
        int smallest_within = 0;
        for (size_t i = 0; i < 4 && smallest_within == 0; ++i)
            if (io["probe"][i]["mb_per_s"].get<double>() >= 0.95 * fastest)
                smallest_within = probe_depths[i];
        EXPECT_EQ(io["queue_depth"], smallest_within) << io;
        EXPECT_GT(io["queue_depth"].get<int>(), 1) << io;
        EXPECT_LE(io["probe"][0]["mb_per_s"].get<double>(), depth_1_most * 1.05) << io;
        if (c.stopped) {
            EXPECT_GE(io["probe"][0]["mb_per_s"].get<double>(), depth_1_most * 0.75) << "the stop is in it: " << io;
        }
        if (c.verify) {
            EXPECT_EQ(report["verify"]["queue_depth"], io["queue_depth"]) << report["verify"];
            EXPECT_EQ(report["verify"]["verified"], blocks) << report["verify"];
        }
        EXPECT_EQ(report["blocks_done"], blocks);
    }
}

}  // namespace
