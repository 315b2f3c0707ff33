// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli's unattended runs over the hours a whole disk takes, in a few
// seconds on the rig's fault disks: a disk whose block does not answer for
// 20 s beside two that finish, a disk that vanishes part way and one with
// more bad blocks than --max-errors allows, a run killed in the middle
// (its checkpoint, its live metrics as node_exporter serves them) and
// resumed to the report an uninterrupted run gives.
#include <sys/stat.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fault_support.h"
#include "metrics_support.h"
#include "report_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rig::kBlock;

// A file that is missing or cannot be opened reads as "", with no error, so the polls below can
// call this before the program has written anything.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Paths of the files directly in dir whose names end in suffix, in whatever order the folder gives
// them. A name starting with a dot is skipped, which keeps half-written temporaries out of the
// counts. The directory must exist, or the iterator throws.
std::vector<std::string> files_ending(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        // The length test comes first because the subtraction would wrap for a name shorter than
        // the suffix. "a.json" with ".json" compares from position 1; a file named just ".json"
        // does not count.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            name[0] != '.')
            found.push_back(entry.path());
    }
    return found;
}

// The failing blocks a report lists, by their offsets.
std::vector<uint64_t> failing_blocks(const json &report)
{
    // The report gives offsets in bytes. With blocks of 65536 bytes, an error at 2621440 is block
    // 40. The order of the report is kept, so a comparison with an expected vector checks the
    // order too.
    std::vector<uint64_t> blocks;
    for (const json &e : report.at("errors"))
        blocks.push_back(e.at("offset").get<uint64_t>() / kBlock);
    return blocks;
}

// Gives each test an empty report folder and an empty metrics folder, and builds the command lines
// that run vardo-cli inside a sandbox, where names such as /dev/sdv stand for the rig's disks.
class LongRun : public fault::FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        // A skip in the base class returns from its own SetUp and not from this one, so it has to
        // be asked for here before any folder is made.
        if (IsSkipped())
            return;
        report_dir_ = scratch_path("reports");
        metrics_dir_ = scratch_path("metrics");
        fs::create_directory(report_dir_);
        fs::create_directory(metrics_dir_);
    }

    // The program's path goes in front of args, and the sandbox wraps the whole command. The
    // sandbox passed in must already hold each disk that args name.
    std::vector<std::string> cli_argv(const rig::Sandbox &sandbox, const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {fault::cli_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return sandbox.command(argv);
    }

    std::string report_dir_, metrics_dir_;
};

// A disk that stops by itself, and what its report must then hold.
struct StopCase {
    const char *name;
    std::vector<rig::BlockRange> bad;
    std::optional<uint64_t> vanish_at;
    // The disk's new size, set once the test has read a few dozen blocks
    // of its slow ones; none: it keeps its size.
    std::optional<uint64_t> resize_to;
    std::vector<std::string> args;
    // The blocks tested before it stopped (none: wherever a size change
    // was seen, below kStopDiskBlocks).
    std::optional<uint64_t> blocks_done;
    std::vector<uint64_t> failing;   // exactly these, and no block not reached
    // Must equal one whole entry of the report's reasons and also appear somewhere in stderr. A
    // null pointer means the test reached the end of the disk, and then the report must hold
    // exactly one reason.
    const char *reason;              // the start of the reason
};

// count consecutive block numbers beginning with first: blocks_from(40, 64) is 40 to 103.
std::vector<uint64_t> blocks_from(uint64_t first, uint64_t count)
{
    std::vector<uint64_t> blocks;
    for (uint64_t b = first; b < first + count; ++b)
        blocks.push_back(b);
    return blocks;
}

constexpr uint64_t kStopDiskBlocks = 256;
constexpr unsigned kResizedBlockMs = 8;  // so that a size changed on the way is seen before the end

const StopCase kStopCases[] = {
    // Every request from block 40 on fails with EIO, re-reads of earlier
    // blocks too: after 64 failing blocks the re-read of block 39 fails,
    // and those 64 are blocks of a disk that had gone, not failing ones.
    {"Vanished", {}, 40, std::nullopt, {}, 40, {},
     "The disk stopped answering at block 40 (EIO, and block 39, read well before, now fails with EIO); 216 of "
     "256 blocks not tested (64 blocks sent after it went did not answer)."},
    // A bad region of 80 blocks on a disk that is still there: read again,
    // block 9 answers, and the test goes on to the end.
    {"BadRegionIsNotAVanishedDisk", {{10, 89}}, std::nullopt, std::nullopt, {}, kStopDiskBlocks,
     blocks_from(10, 80), nullptr},
    {"MaxErrors",
     {{5, 5}, {15, 15}, {25, 25}, {35, 35}, {45, 45}, {55, 55}, {65, 65}, {75, 75}, {85, 85}, {95, 95}},
     std::nullopt,
     std::nullopt,
     {"--max-errors", "3"},
     26,
     {5, 15, 25},
     "Stopped at block 25 after 3 failing blocks (--max-errors 3); 230 of 256 blocks not tested."},
    // Its blocks past the new end are not failing ones; those before it read well.
    {"Shrank", {}, std::nullopt, kStopDiskBlocks / 2 * kBlock, {}, std::nullopt, {},
     "The disk shrank from 16777216 to 8388608 bytes at block "},
    // A disk that grew fails no block: its size is looked at as it goes.
    {"Grew", {}, std::nullopt, 2 * kStopDiskBlocks * kBlock, {}, std::nullopt, {},
     "The disk grew from 16777216 to 33554432 bytes at block "},
};

// GoogleTest finds this by the type's namespace and prints the case's name in its messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

// The parameter interface is added here and not to LongRun, so the plain TEST_F tests can go on
// using LongRun without a parameter.
class DiskThatStops : public LongRun, public ::testing::WithParamInterface<StopCase> {};

// The sectors the kernel has read from the device since it was attached.
uint64_t sectors_read(const std::string &device)
{
    std::istringstream stat(read_file("/sys/class/block/" + fs::path(device).filename().string() + "/stat"));
    uint64_t reads = 0, merged = 0, sectors = 0;
    stat >> reads >> merged >> sectors;
    return sectors;
}

TEST_P(DiskThatStops, StopsWithItsReasonListingOnlyTheBlocksThatFailed)
{
    const StopCase &c = GetParam();
    std::vector<rig::SlowRange> slow;
    if (c.resize_to)
        slow.push_back({0, kStopDiskBlocks - 1, kResizedBlockMs});
    fault::GuardedDisk sdv(kStopDiskBlocks * kBlock, c.bad, slow, 7);
    if (c.vanish_at)
        sdv.disk.vanish_at(*c.vanish_at);
    std::vector<std::string> args = {"--read", "/dev/sdv", "--no-smart", "--quiet", "--json", "--report", report_dir_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    rig::Child cli(cli_argv(sdv.sandbox, args), program_env());
    if (c.resize_to) {
        const uint64_t before = sectors_read(sdv.disk.device());
        ASSERT_TRUE(fault::wait_until([&] { return sectors_read(sdv.disk.device()) >= before + 32 * 128; }, 20));
        sdv.disk.resize(*c.resize_to);
    }
    int status = -1, signo = -1;
    ASSERT_TRUE(cli.wait_exit(60, &status, &signo)) << cli.stderr_text();
    EXPECT_EQ(status, 2) << cli.stderr_text();
    const std::string out = cli.stdout_text();
    const json report = json::parse(out.substr(0, out.find('\n')));
    EXPECT_EQ(report.at("verdict"), "failing");
    if (c.blocks_done) {
        EXPECT_EQ(report.at("blocks_done"), *c.blocks_done);
    } else {
        EXPECT_GT(report.at("blocks_done"), 32u);
        EXPECT_LT(report.at("blocks_done"), kStopDiskBlocks);
    }
    EXPECT_EQ(report.at("interrupted"), false);
    EXPECT_EQ(report.at("state"), c.reason != nullptr ? "stopped" : "finished");
    EXPECT_EQ(failing_blocks(report), c.failing);
    EXPECT_EQ(report.at("classes").at("error"), c.failing.size());
    const std::vector<std::string> reasons = report.at("reasons");
    if (c.reason != nullptr) {
        const auto said = std::find_if(reasons.begin(), reasons.end(),
                                       [&](const std::string &r) { return r.rfind(c.reason, 0) == 0; });
        ASSERT_NE(said, reasons.end()) << report.at("reasons");
        EXPECT_NE(cli.stderr_text().find(*said), std::string::npos) << "the summary says why\n" << cli.stderr_text();
    } else {
        EXPECT_EQ(reasons.size(), 1u) << report.at("reasons");
    }
    // The bad-block list holds the 4096-byte blocks of the failing blocks
    // and nothing of the blocks not reached.
    const std::vector<std::string> lists = files_ending(report_dir_, ".badblocks");
    ASSERT_EQ(lists.size(), 1u);
    std::set<uint64_t> listed;
    std::istringstream in(read_file(lists[0]));
    for (uint64_t n; in >> n;)
        listed.insert(n);
    std::set<uint64_t> expected;
    for (uint64_t b : c.failing)
        for (uint64_t k = 0; k < kBlock / 4096; ++k)
            expected.insert(b * (kBlock / 4096) + k);
    EXPECT_EQ(listed, expected);
    EXPECT_DISK_CLOSED(sdv.disk.device());
    if (!c.resize_to)
        sdv.guard.check();
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskThatStops, ::testing::ValuesIn(kStopCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Three disks are tested at once and the middle one holds back block 2 for 20 seconds. The checks
// in the middle have to happen within that time: first the message on stderr, then the finished
// outputs of the other two, then the waiting time in the metrics.
TEST_F(LongRun, ABlockThatDoesNotAnswerIsSaidWhileTheOtherDisksFinish)
{
    constexpr uint64_t kBlocks = 64;
    constexpr uint64_t kHungBlock = 2;
    rig::TestDisk first(kBlocks * kBlock);
    rig::FaultyDisk hung(kBlocks * kBlock, {}, {{kHungBlock, kHungBlock, 20000}});
    rig::TestDisk third(kBlocks * kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", first.device(), first.size());
    sandbox.add_disk("sdw", hung.device(), hung.size());
    sandbox.add_disk("sdx", third.device(), third.size());
    // Taken before the program starts, so the limit of 12 seconds below includes its start-up.
    const auto started = std::chrono::steady_clock::now();
    rig::Child cli(cli_argv(sandbox, {"--read", "/dev/sdv", "/dev/sdw", "/dev/sdx", "--no-smart", "--report",
                                      report_dir_, "--metrics", metrics_dir_}),
                   program_env());
    const std::string said = "/dev/sdw  ";
    const std::string no_answer = "no answer for ";
    // The wait of 15 seconds is shorter than the 20 the block takes, so a message printed after
    // the block had answered would come too late to pass.
    ASSERT_TRUE(fault::wait_until([&] { return cli.stderr_text().find(no_answer) != std::string::npos; }, 15))
        << cli.stderr_text();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 12) << cli.stderr_text();
    const std::string err = cli.stderr_text();
    // Cuts out the line that holds the phrase. When it is on the very first line, rfind gives
    // npos, and npos + 1 wraps to 0, which is the start of the text.
    const std::string line = err.substr(err.rfind('\n', err.find(no_answer)) + 1);
    EXPECT_EQ(line.rfind(said, 0), 0u) << "the line of the hung disk: " << line;
    // Block 2 begins at byte 131072, and divided by sectors of 512 bytes that is LBA 256.
    EXPECT_NE(line.find(" s at block 2, LBA 256"), std::string::npos) << line;

    // The other two are done, their outputs written, while the third waits.
    const std::string names[] = {fs::path(first.device()).filename(), fs::path(third.device()).filename()};
    // Report files and metrics labels carry the kernel's name of the device and not the sandbox's
    // sdv or sdx. The dash after the name keeps a disk numbered 1 from matching the report of one
    // numbered 10.
    for (const std::string &name : names) {
        bool found = false;
        for (const std::string &path : files_ending(report_dir_, ".json"))
            if (fs::path(path).filename().string().rfind(name + "-", 0) == 0) {
                const json report = json::parse(read_file(path));
                found = found || report.at("blocks_done") == kBlocks;
            }
        EXPECT_TRUE(found) << name << "'s report while the hung disk waits";
        const std::string prom = read_file(metrics_dir_ + "/vardo.prom");
        EXPECT_EQ(sample_value(prom, "vardo_test_running", {{"device", name}}), "0") << prom;
        EXPECT_EQ(sample_value(prom, "vardo_test_done_blocks", {{"device", name}}), std::to_string(kBlocks)) << prom;
    }
    // The hung disk's live series say how long its block has waited.
    const std::string hung_name = fs::path(hung.device()).filename();
    // Set again at each poll, and to 0 while the series is missing, so an old value cannot satisfy
    // the condition.
    double waited = 0;
    EXPECT_TRUE(fault::wait_until(
        [&] {
            const auto v = sample_value(read_file(metrics_dir_ + "/vardo.prom"), "vardo_test_block_in_flight_seconds",
                                        {{"device", hung_name}});
            waited = v ? std::stod(*v) : 0;
            // Ten seconds is well past the first message and well short of the 20 the block takes,
            // which leaves time for the metrics file to be rewritten before the series would end.
            return waited >= 10;
        },
        8))
        << read_file(metrics_dir_ + "/vardo.prom");
    EXPECT_EQ(sample_value(read_file(metrics_dir_ + "/vardo.prom"), "vardo_test_running", {{"device", hung_name}}), "1");
    int status = -1;
    ASSERT_TRUE(cli.wait_exit(40, &status, nullptr)) << cli.stderr_text();
    // The block answered after 20 s: slow, not failed.
    EXPECT_EQ(status, 3) << cli.stderr_text();
    // This run has no --quiet and no --json, so the summary is on stdout. Exit status 3 goes with
    // the verdict "weak", as 2 goes with "failing".
    EXPECT_NE(cli.stdout_text().find("  Verdict:  weak\n"), std::string::npos) << cli.stdout_text();
}

// The one report (not a hidden temporary) in dir, parsed; null when there
// is none yet or it does not parse.
json only_report(const std::string &dir)
{
    // No report, or more than one, gives null.
    const std::vector<std::string> found = files_ending(dir, ".json");
    if (found.size() != 1)
        return json();
    // Exceptions are turned off, so a text that does not parse comes back as a discarded value,
    // which is not the same as null. Callers that poll have to test for both before they use at().
    return json::parse(read_file(found[0]), nullptr, false);
}

// Adds up the counts of a report's classes. "mismatch" is left out, and the rest must then equal
// the number of blocks done, failing blocks included.
uint64_t sum_of(const json &object)
{
    uint64_t sum = 0;
    for (const auto &[key, value] : object.items())
        sum += key == "mismatch" ? 0 : value.get<uint64_t>();
    return sum;
}

// Each bucket is an array with its count at index 1. The sum must equal the blocks done, so a
// failing block has its place in the histogram as well.
uint64_t histogram_blocks(const json &report)
{
    uint64_t blocks = 0;
    for (const json &bucket : report.at("latency_histogram").at("buckets"))
        blocks += bucket.at(1).get<uint64_t>();
    return blocks;
}

// Three runs on one disk: the first is killed, the second resumes from the checkpoint it left, and
// the third reads the disk from the start as the reference. The resumed report must agree with the
// reference in all that depends on the disk, and with the checkpoint in where the first run ended.
TEST_F(LongRun, AKilledRunLeavesACheckpointThatResumesToTheReportOfAnUninterruptedRun)
{
    // 20 ms a block: 640 blocks take 13 s, killed after the second
    // checkpoint, 10 s in.
    constexpr uint64_t kBlocks = 640;
    // Spread so that both runs meet some. At 20 ms a block, 10 seconds is about block 500: blocks
    // 3, 200, 201 and 450 come before the kill, 600, 601 and 630 after it.
    const std::vector<rig::BlockRange> bad = {{3, 3}, {200, 201}, {450, 450}, {600, 601}, {630, 630}};
    rig::FaultyDisk disk(kBlocks * kBlock, bad, {{0, kBlocks - 1, 20}});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const std::string name = fs::path(disk.device()).filename();
    std::unique_ptr<NodeExporter> exporter;
    // Without node_exporter the test still runs and leaves out just the checks on scraped values,
    // since all of them ask for exporter first.
    if (NodeExporter::missing().empty())
        exporter = std::make_unique<NodeExporter>(metrics_dir_);
    else
        std::printf("no mid-test scrape: %s\n", NodeExporter::missing().c_str());
    auto scraped = [&](const char *series) {
        return exporter ? sample_value(exporter->scrape(), series, {{"device", name}}) : std::nullopt;
    };

    rig::Child cli(cli_argv(sandbox, {"--read", "/dev/sdv", "--no-smart", "--quiet", "--report", report_dir_,
                                      "--metrics", metrics_dir_}),
                   program_env());
    json first;
    // The condition assigns first, so the report that ended the wait is the one examined below. A
    // missing or unparsable file means trying again, not failing.
    ASSERT_TRUE(fault::wait_until([&] { return !(first = only_report(report_dir_)).is_discarded() && !first.is_null(); }, 5))
        << "no checkpoint in the first seconds";
    EXPECT_EQ(first.at("state"), "running");
    EXPECT_EQ(report_test::schema_problems(first.dump()), "");
    std::optional<std::string> done_early;
    if (exporter) {
        // The report and the metrics are separate files, so a first report does not prove that the
        // series can be scraped yet.
        ASSERT_TRUE(fault::wait_until([&] { return scraped("vardo_test_running").has_value(); }, 5));
        EXPECT_EQ(scraped("vardo_test_running"), "1");
        done_early = scraped("vardo_test_done_blocks");
    }
    json second;
    ASSERT_TRUE(fault::wait_until(
        [&] {
            second = only_report(report_dir_);
            // Waits for a different count and leaves the direction to the check below, so progress
            // that went backwards is shown as such and not as a timeout.
            return !second.is_null() && !second.is_discarded() && second.at("blocks_done") != first.at("blocks_done");
        },
        13))
        << "the checkpoint was not rewritten";
    EXPECT_GT(second.at("blocks_done").get<uint64_t>(), first.at("blocks_done").get<uint64_t>());
    if (exporter) {
        EXPECT_EQ(scraped("vardo_test_running"), "1");
        const auto done_later = scraped("vardo_test_done_blocks");
        ASSERT_TRUE(done_early && done_later);
        EXPECT_GT(std::stoull(*done_later), std::stoull(*done_early)) << "the scraped progress did not rise";
    }

    // kill(2) takes a pid of 0 or less as a group of processes, so a child that was not started
    // must end the test here.
    ASSERT_GT(cli.pid(), 0);
    // SIGKILL cannot be caught. The program gets no chance to write a last report, and what is in
    // the folder is what its checkpoints left.
    cli.signal(SIGKILL);
    int status = 0, signal = 0;
    ASSERT_TRUE(cli.wait_exit(10, &status, &signal));
    ASSERT_EQ(signal, SIGKILL) << "the run ended before it was killed";

    // The last checkpoint, whole, still running, and no more done in it
    // than it holds the figures of.
    const std::vector<std::string> kept_files = files_ending(report_dir_, ".json");
    ASSERT_EQ(kept_files.size(), 1u);
    const std::string kept_path = kept_files[0];
    // Parsed with exceptions on, unlike in only_report: a checkpoint cut short must fail the test
    // at this point.
    const json kept = json::parse(read_file(kept_path));
    EXPECT_EQ(report_test::schema_problems(kept.dump()), "");
    EXPECT_EQ(kept.at("state"), "running");
    EXPECT_EQ(kept.at("verdict"), "failing");
    // Read from the file again, because another checkpoint may have been written since second was
    // taken.
    const uint64_t done = kept.at("blocks_done");
    EXPECT_LT(done, kBlocks);
    // The classes and the histogram must both cover exactly the blocks done. Resuming adds to
    // these figures, so a block counted in one and not in the other would carry the difference
    // into the final report.
    EXPECT_EQ(sum_of(kept.at("classes")), done);
    EXPECT_EQ(histogram_blocks(kept), done);
    for (uint64_t block : failing_blocks(kept))
        EXPECT_LT(block, done);

    // Taken up again: one report of the whole range, as if never killed.
    const std::string resumed_dir = scratch_path("resumed");
    fs::create_directory(resumed_dir);
    // No device is named; the report says which disk it is of. The new report goes to a folder of
    // its own, which leaves the checkpoint as it was for the comparisons below.
    const rig::Result resumed = rig::run(
        cli_argv(sandbox, {"--read", "--resume", kept_path, "--no-smart", "--quiet", "--json", "--report", resumed_dir}),
        "", 60, program_env());
    ASSERT_EQ(resumed.exit_status, 2) << resumed.err;
    const json whole = json::parse(resumed.out.substr(0, resumed.out.find('\n')));
    EXPECT_EQ(report_test::schema_problems(whole.dump()), "");
    const rig::Result plain = rig::run(cli_argv(sandbox, {"--read", "/dev/sdv", "--no-smart", "--quiet", "--json"}),
                                       "", 60, program_env());
    ASSERT_EQ(plain.exit_status, 2) << plain.err;
    const json reference = json::parse(plain.out.substr(0, plain.out.find('\n')));

    EXPECT_EQ(whole.at("state"), "finished");
    EXPECT_EQ(whole.at("blocks_done"), reference.at("blocks_done"));
    // The time classes are each run's own (a loaded machine slows a block
    // of either); the counts and the failing blocks are the disk's.
    EXPECT_EQ(whole.at("classes").at("error"), reference.at("classes").at("error"));
    EXPECT_EQ(sum_of(whole.at("classes")), sum_of(reference.at("classes")));
    EXPECT_EQ(whole.at("errors"), reference.at("errors"));
    EXPECT_EQ(whole.at("verdict"), reference.at("verdict"));
    EXPECT_EQ(whole.at("reasons").at(0), reference.at("reasons").at(0)) << "the failing blocks' sentence";
    EXPECT_EQ(histogram_blocks(whole), kBlocks);
    EXPECT_EQ(whole.at("started"), kept.at("started")) << "the test began with its first run";
    ASSERT_EQ(whole.at("runs").size(), 2u) << whole.at("runs");
    // The second run begins where the checkpoint ended, not where the kill fell, so blocks read in
    // between are read again and counted once. With a checkpoint at 500, the runs would be 500
    // blocks from 0 and 140 from 500.
    EXPECT_EQ(whole.at("runs")[0].at("blocks"), done);
    EXPECT_EQ(whole.at("runs")[1].at("first_block"), done);
    EXPECT_EQ(whole.at("runs")[1].at("blocks"), kBlocks - done);
    // Every block is 20 ms or an error: the percentiles over both runs are
    // the uninterrupted run's within the histogram's 1/32.
    const double p50 = whole.at("latency_us").at("p50"), ref_p50 = reference.at("latency_us").at("p50");
    // A quarter is allowed either way, about 5 ms for a median of 20 ms, to leave room for a
    // loaded machine on top of the histogram's rounding.
    EXPECT_NEAR(p50, ref_p50, ref_p50 / 4);
    EXPECT_EQ(whole.at("cells").size(), reference.at("cells").size());
}

TEST_F(LongRun, ACheckpointWhileABlockHangsHoldsItsWaitAndOneWhileAFlushHangsDoesNot)
{
    // Checkpoints come every 10 s from about the first second: the one at
    // 11 s finds the block waiting for about 11 s, the one at 21 s the
    // flush for about 20 s.
    constexpr uint64_t kBlocks = 64;
    constexpr uint64_t kHungBlock = 2;
    constexpr unsigned kHangMs = 26000;
    rig::FaultyDisk hung(kBlocks * kBlock, {}, {{kHungBlock, kHungBlock, kHangMs}});
    rig::ReadBackFaults slow_flush;
    slow_flush.slow_flush_ms = kHangMs;
    rig::FaultyDisk flushing(kBlocks * kBlock, {}, {}, slow_flush);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", hung.device(), hung.size());
    sandbox.add_disk("sdw", flushing.device(), flushing.size());
    const std::string block_dir = scratch_path("block"), flush_dir = scratch_path("flush");
    fs::create_directory(block_dir);
    fs::create_directory(flush_dir);
    const time_t started = time(nullptr);
    rig::Child reading(cli_argv(sandbox, {"--read", "/dev/sdv", "--no-smart", "--quiet", "--report", block_dir}),
                       program_env());
    rig::Child writing(cli_argv(sandbox, {"--write-zeros", "/dev/sdw", "--destroy", "/dev/sdw", "--write-cache",
                                          "--no-smart", "--quiet", "--report", flush_dir}),
                       program_env());
    json block_checkpoint, flush_checkpoint;
    ASSERT_TRUE(fault::wait_until(
        [&] {
            block_checkpoint = only_report(block_dir);
            return !block_checkpoint.is_null() && !block_checkpoint.is_discarded() &&
                   block_checkpoint.at("state") == "running" && !block_checkpoint.at("longest_no_answer").is_null();
        },
        kHangMs / 1000.0 - 1))
        << "no checkpoint holds the hung block: " << block_checkpoint.dump();
    // Its figures are of the last block the worker copied them after.
    EXPECT_LE(block_checkpoint.at("blocks_done"), kHungBlock);
    const json &wait = block_checkpoint.at("longest_no_answer");
    EXPECT_EQ(wait.at("offset"), kHungBlock * kBlock);
    EXPECT_EQ(wait.at("lba"), kHungBlock * kBlock / 512);
    EXPECT_GE(wait.at("us").get<uint64_t>(), 10000000u);
    EXPECT_LE(wait.at("us").get<uint64_t>(), uint64_t{kHangMs} * 1000);
    // Every block is in the cache; only the flush waits, and it is no
    // block's wait. The checkpoint's figures are of the last block (none
    // completes before the flush); its file tells when it was written.
    ASSERT_TRUE(fault::wait_until(
        [&] {
            flush_checkpoint = only_report(flush_dir);
            struct stat st{};
            return !flush_checkpoint.is_null() && !flush_checkpoint.is_discarded() &&
                   flush_checkpoint.at("state") == "running" &&
                   stat(files_ending(flush_dir, ".json").at(0).c_str(), &st) == 0 && st.st_mtime >= started + 16;
        },
        20))
        << flush_checkpoint.dump();
    EXPECT_TRUE(flush_checkpoint.at("longest_no_answer").is_null()) << flush_checkpoint.at("longest_no_answer");
    for (rig::Child *child : {&reading, &writing})
        EXPECT_TRUE(child->wait_exit(30, nullptr, nullptr));
}

// A write test is stopped part way, refused when resumed without --destroy, then resumed with it.
// The disk's contents are checked after the first and the last run, since the report alone would
// not show that the zeros were written.
TEST_F(LongRun, AnInterruptedWriteResumedWithItsConfirmationZeroesTheRestOfTheDisk)
{
    constexpr uint64_t kBlocks = 128;  // 30 ms a block: 4 s in all
    fault::GuardedDisk sdv(kBlocks * kBlock, {}, {{0, kBlocks - 1, 30}}, 17);
    rig::Child cli(cli_argv(sdv.sandbox, {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv", "--no-smart",
                                          "--quiet", "--report", report_dir_}),
                   program_env());
    json checkpoint;
    ASSERT_TRUE(fault::wait_until(
        [&] {
            checkpoint = only_report(report_dir_);
            // At least one block must be done, or the resumed run would start at block 0 and prove
            // nothing about where it takes over.
            return !checkpoint.is_null() && !checkpoint.is_discarded() && checkpoint.at("blocks_done") > 0;
        },
        5));
    // Unlike SIGKILL, this lets the program end by itself: it writes a last report with the state
    // "interrupted" and exits with 4.
    cli.signal(SIGINT);
    int status = -1;
    ASSERT_TRUE(cli.wait_exit(10, &status, nullptr));
    ASSERT_EQ(status, 4) << cli.stderr_text();
    const std::string kept_path = files_ending(report_dir_, ".json").at(0);
    const json kept = json::parse(read_file(kept_path));
    ASSERT_EQ(kept.at("state"), "interrupted");
    const uint64_t done = kept.at("blocks_done");
    ASSERT_LT(done, kBlocks);
    EXPECT_FALSE(rig::all_zero(sdv.disk.device(), sdv.disk.size())) << "the first run wrote the whole disk";

    // Naming the disk with --destroy in the first run does not carry over through the report. The
    // confirmation has to be given again for each run that writes.
    const rig::Result unconfirmed =
        rig::run(cli_argv(sdv.sandbox, {"--write-zeros", "--resume", kept_path, "--no-smart", "--quiet"}), "", 30,
                 program_env());
    EXPECT_EQ(unconfirmed.exit_status, 1);
    EXPECT_NE(unconfirmed.err.find("unless it is also named with --destroy /dev/sdv"), std::string::npos)
        << unconfirmed.err;

    const rig::Result resumed = rig::run(cli_argv(sdv.sandbox, {"--write-zeros", "--resume", kept_path, "--destroy",
                                                                "/dev/sdv", "--no-smart", "--quiet", "--json"}),
                                         "", 30, program_env());
    ASSERT_EQ(resumed.exit_status, 0) << resumed.err;
    const json whole = json::parse(resumed.out.substr(0, resumed.out.find('\n')));
    EXPECT_EQ(whole.at("state"), "finished");
    EXPECT_EQ(whole.at("verdict"), "healthy");
    EXPECT_EQ(whole.at("blocks_done"), kBlocks);
    ASSERT_EQ(whole.at("runs").size(), 2u);
    EXPECT_EQ(whole.at("runs")[1].at("first_block"), done);
    // Looks at the whole disk, so a gap between the last block of the first run and the first
    // block of the second would be found.
    EXPECT_TRUE(rig::all_zero(sdv.disk.device(), sdv.disk.size()));
}

TEST_F(LongRun, ResumeRefusesAnotherDiskAnotherTestAndAReportWithNothingLeft)
{
    constexpr uint64_t kBlocks = 32;
    fault::GuardedDisk sdv(kBlocks * kBlock, {{5, 5}}, {}, 3);
    rig::TestDisk other(2 * kBlocks * kBlock);
    other.fill_pattern(9);
    sdv.sandbox.add_disk("sdw", other.device(), other.size());
    fault::ContentGuard other_guard;
    other_guard.add("sdw", other.device(), other.size());
    // A test stopped at its first failing block (block 5) can be resumed;
    // one of the whole disk has nothing left.
    const rig::Result stopped = rig::run(cli_argv(sdv.sandbox, {"--read", "/dev/sdv", "--no-smart", "--quiet",
                                                                "--max-errors", "1", "--report", report_dir_}),
                                         "", 30, program_env());
    ASSERT_EQ(stopped.exit_status, 2) << stopped.err;
    const std::string interrupted = files_ending(report_dir_, ".json").at(0);
    ASSERT_EQ(json::parse(read_file(interrupted)).at("state"), "stopped");
    const std::string whole_dir = scratch_path("whole");
    fs::create_directory(whole_dir);
    const rig::Result done = rig::run(
        cli_argv(sdv.sandbox, {"--read", "/dev/sdv", "--no-smart", "--quiet", "--report", whole_dir}), "", 30,
        program_env());
    ASSERT_EQ(done.exit_status, 2) << done.err;
    const std::string finished = files_ending(whole_dir, ".json").at(0);
    // The stopped report as a vardo before the checkpoints wrote it, and
    // one whose blocks done were edited, each sealed again with the
    // sandbox's key (as root of the machine could): what the loader itself
    // refuses.
    json old = json::parse(read_file(interrupted));
    for (const char *key : {"state", "stop_reason", "runs", "latency_histogram", "longest_no_answer", "seal"})
        old.erase(key);
    const std::string version_1 = scratch_path("before-checkpoints.json");
    std::ofstream(version_1) << report_test::resealed(old.dump() + "\n", sdv.sandbox.seal_key_dir());
    json edited = json::parse(read_file(interrupted));
    edited["blocks_done"] = 3;
    edited.erase("seal");
    const std::string edited_path = scratch_path("edited.json");
    std::ofstream(edited_path) << report_test::resealed(edited.dump() + "\n", sdv.sandbox.seal_key_dir());

    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"another disk", {"--read", "--resume", interrupted, "/dev/sdw"},
         "--resume: " + interrupted + " is of /dev/sdv, not of /dev/sdw: its disk had 2097152 bytes, this one has 4194304"},
        {"another test", {"--write-zeros", "--resume", interrupted, "--destroy", "/dev/sdv", "--force"},
         "--resume " + interrupted + ": a read test, not a write-zeros test"},
        {"nothing left", {"--read", "--resume", finished}, "every block of its range is done; nothing to resume"},
        {"another range", {"--read", "--resume", interrupted, "--range", "0-127"}, "is not the range of"},
        {"no histogram", {"--read", "--resume", version_1}, "kept no block-time histogram; it cannot be resumed"},
        {"figures that do not add up", {"--read", "--resume", edited_path}, "its figures do not add up"},
        {"no report", {"--read", "--resume", scratch_path("none.json")}, "No such file or directory"},
        {"two disks", {"--read", "--resume", interrupted, "/dev/sdv", "/dev/sdw"}, "give one DEVICE"},
        {"an empty name", {"--read", "--resume="}, "option '--resume' needs a report"},
        {"without a test", {"--resume", interrupted}, "needs --read or --write-zeros"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--no-smart", "--quiet"});
        const rig::Result r = rig::run(cli_argv(sdv.sandbox, args), "", 30, program_env());
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "a summary means something ran";
    }
    sdv.guard.check();
    other_guard.check();
}

}  // namespace
