// SPDX-License-Identifier: GPL-2.0-or-later
// The record of a running vardo-cli stays true whatever its blocks do: a
// block that does not answer (one at a time, through the write cache, the
// last one of a queue) is named in the progress line, the checkpoint and the
// metrics, beside the blocks really done; the read-back moves the progress
// line, the checkpoint and the metrics as the zero-fill did.
#include <nlohmann/json.hpp>

#include <filesystem>

#include "metrics_support.h"
#include "record_folders.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using longrun::only_report;
using longrun::read_file;
using rig::kBlock;

// The last line of text that holds needle, or "".
std::string last_line_with(const std::string &text, const std::string &needle)
{
    const size_t at = text.rfind(needle);
    if (at == std::string::npos)
        return "";
    const size_t start = text.rfind('\n', at);
    const size_t end = text.find('\n', at);
    return text.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? end : end - start - 1);
}

class LiveRecord : public longrun::RecordFolders {};

// A disk of 64 blocks whose block `hung` answers after 13 s. In a queue
// the block layer may merge it with the blocks before it into one request
// that hangs whole: the block named is then the first of them, never one
// after the hung one.
struct HangCase {
    const char *name;
    std::vector<std::string> args;
    uint64_t hung;
    uint64_t merged;     // blocks before it that may wait with it
    bool write_cache;    // no block is done before the flush that covers it
};

constexpr uint64_t kHangBlocks = 64;

const HangCase kHangCases[] = {
    {"OneAtATime", {"--read", "/dev/sdv"}, 8, 0, false},
    // Past what the signature check reads before a write.
    {"WriteCache", {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv", "--write-cache", "--queue-depth", "4"}, 40, 3,
     true},
    {"LastBlockOfAQueue", {"--read", "/dev/sdv", "--queue-depth", "4"}, kHangBlocks - 1, 3, false},
};

void PrintTo(const HangCase &c, std::ostream *os) { *os << c.name; }

class ABlockThatHangs : public LiveRecord, public ::testing::WithParamInterface<HangCase> {};

TEST_P(ABlockThatHangs, IsNamedInTheProgressTheCheckpointAndTheMetricsBesideTheBlocksReallyDone)
{
    const HangCase &c = GetParam();
    fault::GuardedDisk sdv(kHangBlocks * kBlock, {}, {{c.hung, c.hung, 13000}}, 5);
    rig::Child cli(cli_argv(sdv.sandbox, c.args), program_env());
    const std::string no_answer = "no answer for ";
    ASSERT_TRUE(fault::wait_until([&] { return cli.stderr_text().find(no_answer) != std::string::npos; }, 12))
        << cli.stderr_text();
    const json checkpoint = only_report(report_dir_);
    ASSERT_TRUE(checkpoint.is_object()) << "a checkpoint while the block hangs";
    ASSERT_TRUE(checkpoint.at("in_flight").is_object()) << checkpoint.dump();
    const uint64_t named = checkpoint.at("in_flight").at("block");
    EXPECT_LE(named, c.hung);
    EXPECT_GE(named, c.hung - c.merged);
    const std::string line = last_line_with(cli.stderr_text(), no_answer);
    EXPECT_NE(line.find(" s at block " + std::to_string(named) + ", LBA " + std::to_string(named * 128)),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(" elapsed"), std::string::npos) << line;
    // The line counts what was written through the cache, not only what a
    // flush decided.
    EXPECT_EQ(line.find("   0.0%"), std::string::npos) << line;

    EXPECT_EQ(checkpoint.at("state"), "running");
    // Every block before the one named is done (through the cache:
    // written, none decided before its flush).
    const uint64_t done = c.write_cache ? 0 : named;
    EXPECT_EQ(checkpoint.at("blocks_done"), done) << checkpoint.dump();
    EXPECT_EQ(checkpoint.at("in_flight").at("flush"), false);
    if (c.write_cache) {
        EXPECT_GE(checkpoint.at("blocks_written").get<uint64_t>(), named) << checkpoint.dump();
    }
    // The queue is the run's own from the first checkpoint on.
    const bool queued = c.args.back() == "4";
    EXPECT_EQ(checkpoint.at("io").at("queue_depth"), queued ? 4 : 1);
    EXPECT_EQ(checkpoint.at("io").at("engine") == "sync", !queued) << checkpoint.at("io");
    EXPECT_EQ(checkpoint.at("io").at("write_cache"), c.write_cache);

    const std::string device = fs::path(sdv.disk.device()).filename();
    EXPECT_EQ(metric("vardo_test_done_blocks", device), std::to_string(done));
    EXPECT_EQ(metric("vardo_test_block_in_flight", device), std::to_string(named));
    EXPECT_EQ(metric("vardo_test_running", device), "1");

    int status = -1;
    ASSERT_TRUE(cli.wait_exit(30, &status, nullptr)) << cli.stderr_text();
    const json report = only_report(report_dir_);
    EXPECT_EQ(report.at("state"), "finished");
    EXPECT_EQ(report.at("blocks_done"), kHangBlocks);
    EXPECT_EQ(metric("vardo_test_running", device), "0");
}

INSTANTIATE_TEST_SUITE_P(Cases, ABlockThatHangs, ::testing::ValuesIn(kHangCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LiveRecord, TheReadBackMovesTheProgressTheCheckpointAndTheMetrics)
{
    // 30 ms a block each way: about 7.5 s of zero-fill, then as long a
    // read-back, through the checkpoint of the 11th second.
    constexpr uint64_t kBlocks = 250;
    fault::GuardedDisk sdv(kBlocks * kBlock, {}, {{0, kBlocks - 1, 30}}, 9);
    rig::Child cli(cli_argv(sdv.sandbox, {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv", "--verify"}),
                   program_env());
    const std::string device = fs::path(sdv.disk.device()).filename();
    json checkpoint;
    ASSERT_TRUE(fault::wait_until(
        [&] {
            // The checkpoint is written first, the metrics right after it
            // from the same copy of the record: wait for both.
            checkpoint = only_report(report_dir_);
            if (!checkpoint.is_object() || checkpoint.at("phase") != "read-back")
                return false;
            const std::optional<std::string> phase = sample_value(
                read_file(metrics_dir_ + "/vardo.prom"), "vardo_test_phase", {{"device", device}, {"phase", "read-back"}});
            return phase.has_value() && *phase == "1";
        },
        16))
        << cli.stderr_text();
    EXPECT_EQ(checkpoint.at("state"), "running");
    EXPECT_EQ(checkpoint.at("blocks_done"), kBlocks);
    const uint64_t read_back = checkpoint.at("verify").at("blocks_done");
    EXPECT_GT(read_back, 0u) << checkpoint.dump();
    EXPECT_LT(read_back, kBlocks);
    EXPECT_GT(checkpoint.at("verify").at("seconds").get<double>(), 0) << checkpoint.dump();
    EXPECT_EQ(metric("vardo_test_done_blocks", device), std::to_string(kBlocks));
    EXPECT_EQ(metric("vardo_verify_done_blocks", device), std::to_string(read_back));
    EXPECT_EQ(sample_value(read_file(metrics_dir_ + "/vardo.prom"), "vardo_test_phase",
                           {{"device", device}, {"phase", "read-back"}}),
              "1");

    // Off a terminal a line every 10 s: the one of the read-back runs on,
    // its time left counted, never "stopped".
    ASSERT_TRUE(fault::wait_until([&] { return cli.stderr_text().find("  verify ") != std::string::npos; }, 12))
        << cli.stderr_text();
    const std::string line = last_line_with(cli.stderr_text(), "  verify ");
    EXPECT_EQ(line.find("stopped"), std::string::npos) << line;
    EXPECT_NE(line.find(" left"), std::string::npos) << line;
    int status = -1;
    ASSERT_TRUE(cli.wait_exit(30, &status, nullptr)) << cli.stderr_text();
    EXPECT_EQ(status, 0) << cli.stderr_text();
    sdv.guard.check({"sdv"});
}

}  // namespace
