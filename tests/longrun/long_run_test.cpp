// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli's unattended runs over the hours a whole disk takes, in a few
// seconds on the rig's fault disks: a disk whose block does not answer for
// 20 s beside two that finish, a disk that vanishes part way and one with
// more bad blocks than --max-errors allows.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fault_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rig::kBlock;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> files_ending(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            name[0] != '.')
            found.push_back(entry.path());
    }
    return found;
}

// The failing blocks a report lists, by their offsets.
std::vector<uint64_t> failing_blocks(const json &report)
{
    std::vector<uint64_t> blocks;
    for (const json &e : report.at("errors"))
        blocks.push_back(e.at("offset").get<uint64_t>() / kBlock);
    return blocks;
}

class LongRun : public fault::FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        if (IsSkipped())
            return;
        report_dir_ = scratch_path("reports");
        metrics_dir_ = scratch_path("metrics");
        fs::create_directory(report_dir_);
        fs::create_directory(metrics_dir_);
    }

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
    std::vector<std::string> args;
    uint64_t blocks_done;            // the blocks tested before it stopped
    std::vector<uint64_t> failing;   // exactly these, and no block not reached
    const char *reason;              // the start of the reason
};

std::vector<uint64_t> blocks_from(uint64_t first, uint64_t count)
{
    std::vector<uint64_t> blocks;
    for (uint64_t b = first; b < first + count; ++b)
        blocks.push_back(b);
    return blocks;
}

constexpr uint64_t kStopDiskBlocks = 256;

const StopCase kStopCases[] = {
    // Every request from block 40 on fails with EIO, re-reads of earlier
    // blocks too: after 64 failing blocks the re-read of block 39 fails.
    {"Vanished", {}, 40, {}, 40 + 64, blocks_from(40, 64),
     "The disk stopped answering at block 40 (EIO, and block 39, read well before, now fails with EIO); 152 of "
     "256 blocks not tested."},
    // A bad region of 80 blocks on a disk that is still there: read again,
    // block 9 answers, and the test goes on to the end.
    {"BadRegionIsNotAVanishedDisk", {{10, 89}}, std::nullopt, {}, kStopDiskBlocks, blocks_from(10, 80), nullptr},
    {"MaxErrors",
     {{5, 5}, {15, 15}, {25, 25}, {35, 35}, {45, 45}, {55, 55}, {65, 65}, {75, 75}, {85, 85}, {95, 95}},
     std::nullopt,
     {"--max-errors", "3"},
     26,
     {5, 15, 25},
     "Stopped at block 25 after 3 failing blocks (--max-errors 3); 230 of 256 blocks not tested."},
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class DiskThatStops : public LongRun, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DiskThatStops, StopsWithItsReasonListingOnlyTheBlocksThatFailed)
{
    const StopCase &c = GetParam();
    fault::GuardedDisk sdv(kStopDiskBlocks * kBlock, c.bad, {}, 7);
    if (c.vanish_at)
        sdv.disk.vanish_at(*c.vanish_at);
    std::vector<std::string> args = {"--read", "/dev/sdv", "--no-smart", "--quiet", "--json", "--report", report_dir_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const rig::Result r = rig::run(cli_argv(sdv.sandbox, args), "", 60, program_env());
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_status, 2) << r.err;
    const json report = json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(report.at("verdict"), "failing");
    EXPECT_EQ(report.at("blocks_done"), c.blocks_done);
    EXPECT_EQ(report.at("interrupted"), false);
    EXPECT_EQ(failing_blocks(report), c.failing);
    EXPECT_EQ(report.at("classes").at("error"), c.failing.size());
    const std::vector<std::string> reasons = report.at("reasons");
    if (c.reason != nullptr) {
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), c.reason), reasons.end()) << report.at("reasons");
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << "the summary says why\n" << r.err;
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
    sdv.guard.check();
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskThatStops, ::testing::ValuesIn(kStopCases),
                         [](const auto &info) { return std::string(info.param.name); });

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
    const auto started = std::chrono::steady_clock::now();
    rig::Child cli(cli_argv(sandbox, {"--read", "/dev/sdv", "/dev/sdw", "/dev/sdx", "--no-smart", "--report",
                                      report_dir_, "--metrics", metrics_dir_}),
                   program_env());
    const std::string said = "/dev/sdw  ";
    const std::string no_answer = "no answer for ";
    ASSERT_TRUE(fault::wait_until([&] { return cli.stderr_text().find(no_answer) != std::string::npos; }, 15))
        << cli.stderr_text();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 12) << cli.stderr_text();
    const std::string err = cli.stderr_text();
    const std::string line = err.substr(err.rfind('\n', err.find(no_answer)) + 1);
    EXPECT_EQ(line.rfind(said, 0), 0u) << "the line of the hung disk: " << line;
    EXPECT_NE(line.find(" s at block 2, LBA 256"), std::string::npos) << line;

    // The other two are done, their outputs written, while the third waits.
    const std::string names[] = {fs::path(first.device()).filename(), fs::path(third.device()).filename()};
    for (const std::string &name : names) {
        bool found = false;
        for (const std::string &path : files_ending(report_dir_, ".json"))
            if (fs::path(path).filename().string().rfind(name + "-", 0) == 0) {
                const json report = json::parse(read_file(path));
                found = found || report.at("blocks_done") == kBlocks;
            }
        EXPECT_TRUE(found) << name << "'s report while the hung disk waits";
        EXPECT_NE(read_file(metrics_dir_ + "/vardo.prom").find("device=\"" + name + "\""), std::string::npos)
            << name << "'s metrics while the hung disk waits";
    }
    int status = -1;
    ASSERT_TRUE(cli.wait_exit(40, &status, nullptr)) << cli.stderr_text();
    // The block answered after 20 s: slow, not failed.
    EXPECT_EQ(status, 3) << cli.stderr_text();
    EXPECT_NE(cli.stdout_text().find("  Verdict:  weak\n"), std::string::npos) << cli.stdout_text();
}

}  // namespace
