// SPDX-License-Identifier: GPL-2.0-or-later
// A stopped vardo-cli leaves one true record: the stop is said at once with
// the block it waits for, the checkpoint and the metrics say "stopping" until
// the end; a block that does not answer is waited for only so long, then left
// in flight in the final report; a second signal at any instant, the final
// write included, ends the program only after that report is whole, with no
// temporary left.
#include <sys/inotify.h>
#include <poll.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "metrics_support.h"
#include "record_folders.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using longrun::only_report;
using longrun::read_file;
using rig::kBlock;

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    return names;
}

std::vector<std::string> hidden_in(const std::string &dir)
{
    std::vector<std::string> hidden;
    for (const std::string &name : names_in(dir))
        if (name[0] == '.')
            hidden.push_back(name);
    return hidden;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += name + " ";
    return text;
}

class StopRecord : public longrun::RecordFolders {
protected:
    // One final report, whole, and nothing half-written beside it.
    void expect_one_final_report(const char *state)
    {
        EXPECT_EQ(hidden_in(report_dir_), std::vector<std::string>{}) << "temporaries left";
        EXPECT_EQ(hidden_in(metrics_dir_), std::vector<std::string>{}) << "temporaries left";
        const json report = only_report(report_dir_);
        ASSERT_TRUE(report.is_object()) << joined(names_in(report_dir_));
        EXPECT_EQ(report.at("state"), state) << report.dump();
    }
};

// A disk of 64 blocks whose block `hung` answers after 25 s; the stop comes
// while it waits.
struct HungStopCase {
    const char *name;
    std::vector<std::string> args;
    uint64_t hung;
    uint64_t merged;  // blocks before it that a queue's merged request may hold with it
};

const HungStopCase kHungStopCases[] = {
    {"OneAtATime", {"--read", "/dev/sdv"}, 8, 0},
    {"Queued", {"--read", "/dev/sdv", "--queue-depth", "4"}, 40, 3},
};

void PrintTo(const HungStopCase &c, std::ostream *os) { *os << c.name; }

class AStopDuringAHang : public StopRecord, public ::testing::WithParamInterface<HungStopCase> {};

TEST_P(AStopDuringAHang, IsSaidAtOnceAndEndsWithTheBlockLeftInFlightInTheRecord)
{
    const HungStopCase &c = GetParam();
    constexpr uint64_t kBlocks = 64;
    fault::GuardedDisk sdv(kBlocks * kBlock, {}, {{c.hung, c.hung, 25000}}, 3);
    rig::Child cli(cli_argv(sdv.sandbox, c.args), program_env());
    const std::string device = fs::path(sdv.disk.device()).filename();
    json checkpoint;
    ASSERT_TRUE(fault::wait_until(
        [&] {
            checkpoint = only_report(report_dir_);
            return checkpoint.is_object() && checkpoint.at("in_flight").is_object();
        },
        5))
        << cli.stderr_text();
    const uint64_t named = checkpoint.at("in_flight").at("block");
    ASSERT_GE(named, c.hung - c.merged);
    ASSERT_LE(named, c.hung);
    const auto stopped_at = std::chrono::steady_clock::now();
    cli.signal(SIGINT);

    const std::string waiting = "stopping, waiting for block " + std::to_string(named) + " (LBA " +
                                std::to_string(named * 128) + ")";
    ASSERT_TRUE(fault::wait_until([&] { return cli.stderr_text().find(waiting) != std::string::npos; }, 1))
        << cli.stderr_text();
    ASSERT_TRUE(fault::wait_until(
        [&] {
            checkpoint = only_report(report_dir_);
            return checkpoint.is_object() && checkpoint.at("state") == "stopping";
        },
        2.5))
        << checkpoint.dump();
    // The metrics follow the checkpoint in the same write.
    EXPECT_TRUE(fault::wait_until([&] { return metric("vardo_test_stopping", device) == "1"; }, 1));
    EXPECT_EQ(metric("vardo_test_running", device), "1");

    // After the stop's wait, well before the block answers: the final record.
    const std::string left = "stopped without waiting longer for block " + std::to_string(named);
    ASSERT_TRUE(fault::wait_until([&] { return cli.stderr_text().find(left) != std::string::npos; }, 14))
        << cli.stderr_text();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
    EXPECT_GE(waited, 9.5);
    expect_one_final_report("interrupted");
    const json report = only_report(report_dir_);
    ASSERT_TRUE(report.at("left_in_flight").is_object()) << report.dump();
    EXPECT_EQ(report.at("left_in_flight").at("block"), named);
    EXPECT_GE(report.at("left_in_flight").at("seconds").get<double>(), 10);
    EXPECT_EQ(report.at("blocks_done"), named);
    EXPECT_EQ(report.at("verdict"), "interrupted");
    EXPECT_EQ(metric("vardo_test_running", device), "0");
    EXPECT_EQ(metric("vardo_test_stopping", device), "0");
    // The summary follows; the kernel keeps the process while its read of a
    // block device waits, which it says.
    int status = -1;
    ASSERT_TRUE(cli.wait_exit(30, &status, nullptr)) << cli.stderr_text();
    EXPECT_EQ(status, 4) << cli.stderr_text();
    EXPECT_NE(cli.stdout_text().find("  Verdict:  interrupted"), std::string::npos) << cli.stdout_text();
    if (c.merged == 0) {
        EXPECT_NE(cli.stderr_text().find("the kernel keeps this process until the disk answers"), std::string::npos)
            << cli.stderr_text();
    }
    EXPECT_DISK_CLOSED(sdv.disk.device());
}

INSTANTIATE_TEST_SUITE_P(Cases, AStopDuringAHang, ::testing::ValuesIn(kHungStopCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Sends SIGTERM as soon as a file appears in dir (its final write begins),
// or after timeout_s.
void signal_at_next_file(rig::Child &cli, const std::string &dir, double timeout_s)
{
    const int fd = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    pollfd p{fd, POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(timeout_s * 1000));
    cli.signal(SIGTERM);
    close(fd);
}

// SIGINT, then SIGTERM after `after_ms` (or, with -1, the moment the final
// write begins). A block of 3 s holds the stop; the rest of the disk answers
// in 20 ms a block at depth 8 on io_uring.
struct SecondSignalCase {
    const char *name;
    int after_ms;
};

const SecondSignalCase kSecondSignalCases[] = {
    {"At0ms", 0}, {"At5ms", 5}, {"At10ms", 10}, {"At20ms", 20}, {"DuringTheFinalWrite", -1},
};

void PrintTo(const SecondSignalCase &c, std::ostream *os) { *os << c.name; }

class ASecondSignal : public StopRecord, public ::testing::WithParamInterface<SecondSignalCase> {};

TEST_P(ASecondSignal, EndsTheProgramOnlyAfterItsOneFinalReportIsWhole)
{
    const SecondSignalCase &c = GetParam();
    constexpr uint64_t kBlocks = 400;
    constexpr uint64_t kHeld = 120;  // the block of 3 s, for the final write's case
    fault::GuardedDisk sdv(kBlocks * kBlock, {}, {{0, kBlocks - 1, 20}, {kHeld, kHeld, 3000}}, 4);
    rig::Child cli(cli_argv(sdv.sandbox, {"--read", "/dev/sdv", "--queue-depth", "8"}), program_env());
    json checkpoint;
    ASSERT_TRUE(fault::wait_until(
        [&] {
            checkpoint = only_report(report_dir_);
            return checkpoint.is_object() && checkpoint.at("blocks_done") > 0;
        },
        5))
        << cli.stderr_text();
    if (c.after_ms < 0) {
        ASSERT_TRUE(fault::wait_until(
            [&] {
                checkpoint = only_report(report_dir_);
                return checkpoint.is_object() && checkpoint.at("in_flight").is_object() &&
                       checkpoint.at("in_flight").at("block") >= kHeld - 7;
            },
            10));
        cli.signal(SIGINT);
        // The stop's checkpoint first, then the next file is the final write's.
        ASSERT_TRUE(fault::wait_until(
            [&] {
                checkpoint = only_report(report_dir_);
                return checkpoint.is_object() && checkpoint.at("state") == "stopping";
            },
            2.5));
        signal_at_next_file(cli, report_dir_, 5);
    } else {
        cli.signal(SIGINT);
        fault::sleep_ms(c.after_ms);
        cli.signal(SIGTERM);
    }
    int status = -1, signal = 0;
    ASSERT_TRUE(cli.wait_exit(20, &status, &signal)) << cli.stderr_text();
    EXPECT_TRUE(signal == SIGTERM || status == 4) << status << " " << signal << "\n" << cli.stderr_text();
    expect_one_final_report("interrupted");
    const json report = only_report(report_dir_);
    // Every block the record counts was done: no fewer than the last
    // checkpoint's, each of them in the classes.
    EXPECT_GE(report.at("blocks_done"), checkpoint.at("blocks_done"));
    uint64_t classified = 0;
    for (const auto &[name, count] : report.at("classes").items())
        classified += name == "mismatch" ? 0 : count.get<uint64_t>();
    EXPECT_EQ(classified, report.at("blocks_done"));
    EXPECT_EQ(report.at("io").at("queue_depth"), 8);
    EXPECT_NE(report.at("io").at("engine"), "sync");
    const std::string device = fs::path(sdv.disk.device()).filename();
    EXPECT_EQ(metric("vardo_test_running", device), "0");
    EXPECT_DISK_CLOSED(sdv.disk.device());
}

INSTANTIATE_TEST_SUITE_P(Cases, ASecondSignal, ::testing::ValuesIn(kSecondSignalCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
