// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --smart-test: the drive's own self-test before the surface test,
// through a stand-in smartctl: followed in the progress lines, its result in
// the summary and the report, a failure making the disk failing, a drive
// without one tested all the same, Ctrl+C aborting it in the drive.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "report_support.h"
#include "rig.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using report_test::SelfTestStandIn;
using report_test::smartctl_fixture;

constexpr uint64_t BLOCK = 65536;
constexpr double RUN_TIMEOUT_S = 60;

// The space put before the device makes the match a whole last argument. Calls with -a, the full
// SMART reading, are dropped, so what is left belongs to the self-test: the start first, then what
// follows it.
std::vector<std::string> calls_for(const SelfTestStandIn &smartctl, const std::string &device)
{
    std::vector<std::string> found;
    for (const std::string &call : smartctl.calls())
        if (call.ends_with(" " + device) && call.find(" -a ") == std::string::npos)
            found.push_back(call);
    return found;
}

// Gives JSON null unless the folder holds exactly one .json file, so callers check is_object()
// before they look inside. The bad-block list has another extension and does not count.
json only_report(const std::string &dir)
{
    std::vector<fs::path> reports;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".json")
            reports.push_back(entry.path());
    if (reports.size() != 1)
        return nullptr;
    std::ifstream in(reports.front());
    return json::parse(in);
}

using CliSelfTest = report_test::ReportFolderTest;

struct Case {
    const char *name;
    const char *start;
    int start_status;
    std::vector<const char *> polls;
    int exit_status;
    const char *result;
    const char *summary_line;
    const char *verdict;
    json drive_estimate_minutes;  // the drive's own, as its answers give it; null: none
};

TEST_F(CliSelfTest, TheDrivesResultIsInTheSummaryTheReportAndTheVerdict)
{
    // Exit status and verdict are separate: a test that was refused or aborted gives status 1
    // while the verdict stays healthy, since the surface read found nothing wrong. Only a failure
    // reported by the drive gives status 2 and a failing verdict.
    const Case cases[] = {
        {"passed", "selftest-ata-start.json", 0, {"selftest-ata-running.json", "selftest-ata-passed.json"}, 0,
         "passed", "  Self-test: short, passed (completed without error), ", "healthy", 2},
        {"failed", "selftest-ata-start.json", 0, {"selftest-ata-read-failure.json"}, 2, "failed",
         "  Self-test: short, failed (completed: read failure), first error at LBA 104870168, ", "failing", 2},
        // Not tested as asked: said, and the run's status is 1.
        {"refused", "selftest-start-busy.json", 4, {}, 1, "not_supported",
         "  Self-test: short, not_supported (Can't start self-test", "healthy", nullptr},
        {"a disk without SMART", "loop-no-smart.json", 1, {}, 1, "not_supported",
         "  Self-test: short, not_supported (/dev/loop0: Unable to detect device type)", "healthy", nullptr},
        {"aborted by the drive", "selftest-ata-start.json", 0, {"selftest-ata-aborted.json"}, 1, "aborted",
         "  Self-test: short, aborted (aborted by host)", "healthy", 2},
    };
    // 1 MiB, the 16 blocks of the "16 of 16" line below. The runs only read, so one disk serves
    // every case.
    rig::TestDisk disk(16 * BLOCK);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A report left by the case before would make two, and only_report would return null.
        empty_folder();
        std::vector<std::string> polls;
        for (const char *p : c.polls)
            polls.push_back(smartctl_fixture(p));
        SelfTestStandIn smartctl(smartctl_fixture(c.start), c.start_status, polls);
        const rig::Result r = rig::run(sandbox.command({VARDO_CLI_PATH, "--read", "/dev/sdv", "--smart-test",
                                                        "short", "--report", dir_}),
                                       "", RUN_TIMEOUT_S, {smartctl.path_env()});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.summary_line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("  Verdict:  ") + c.verdict), std::string::npos) << r.out;
        // The surface test ran after the drive's test, whatever its result.
        EXPECT_NE(r.out.find("Tested:   16 of 16 blocks"), std::string::npos) << r.out;
        const std::vector<std::string> calls = calls_for(smartctl, "/dev/sdv");
        // Stops here on an empty list, as front() on it would be undefined.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "--json -t short /dev/sdv");

        const json report = only_report(dir_);
        ASSERT_TRUE(report.is_object());
        EXPECT_EQ(report_test::schema_problems(report.dump()), "");
        EXPECT_EQ(report["smart"]["self_test"]["kind"], "short");
        EXPECT_EQ(report["smart"]["self_test"]["result"], c.result);
        // For the drives that never started a test the expected value is JSON null, so the key
        // must hold null and not 0.
        EXPECT_EQ(report["smart"]["self_test"]["drive_estimate_minutes"], c.drive_estimate_minutes);
        // The text has the 2 minutes of the recorded start answer written in; a case with another
        // estimate needs its own text here.
        if (!c.drive_estimate_minutes.is_null()) {
            EXPECT_NE(r.out.find(" s (the drive's estimate: 2 min)\n"), std::string::npos) << r.out;
        }
        EXPECT_EQ(report["verdict"], c.verdict);
        const std::string not_run = "The self-test asked for did not run to its end: the disk was not tested as asked.";
        const std::vector<std::string> reasons = report["reasons"];
        // Counting, not just finding, also catches the reason given twice. The failed case expects
        // none: its test did run to an end, with a bad result.
        EXPECT_EQ(std::count(reasons.begin(), reasons.end(), not_run), c.exit_status == 1 ? 1 : 0) << report["reasons"];
    }
}

TEST_F(CliSelfTest, SeveralDrivesTestAtOnceAndCtrlCAbortsThemInTheDrive)
{
    rig::TestDisk sdv(16 * BLOCK), sdw(16 * BLOCK);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", sdv.device(), sdv.size());
    sandbox.add_disk("sdw", sdw.device(), sdw.size());
    // The drives never end their tests by themselves.
    SelfTestStandIn smartctl(smartctl_fixture("selftest-ata-start.json"), 0,
                             {smartctl_fixture("selftest-ata-running.json")});
    // Started in the background, unlike the runs above, so that it can be watched and signalled
    // while the drives are still testing.
    rig::Child child(sandbox.command({VARDO_CLI_PATH, "--read", "/dev/sdv", "/dev/sdw", "--smart-test", "long",
                                      "--report", dir_}),
                     {smartctl.path_env()});
    // One deadline for both waiting loops: time spent on the first is gone for the second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Two calls for a drive mean the start and at least one more after it, so the interruption
    // comes when both tests are known to be under way.
    auto both_started = [&] {
        return calls_for(smartctl, "/dev/sdv").size() >= 2 && calls_for(smartctl, "/dev/sdw").size() >= 2;
    };
    while (!both_started() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(both_started()) << child.stderr_text();
    // Off a terminal the first progress lines come at once; they show the drives' test.
    while (child.stderr_text().find("/dev/sdw  SMART self-test") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop waited for the line of sdw only; the one of sdv must be there by then too.
    EXPECT_NE(child.stderr_text().find("/dev/sdv  SMART self-test"), std::string::npos) << child.stderr_text();
    child.signal(SIGINT);
    int status = -1, signo = -1;
    ASSERT_TRUE(child.wait_exit(20, &status, &signo));
    // No signal number: the program caught SIGINT and exited by itself, which it needs to do to
    // abort the drives' tests and write the reports.
    EXPECT_EQ(signo, 0);
    EXPECT_EQ(status, 4) << child.stdout_text() << child.stderr_text();
    for (const char *device : {"/dev/sdv", "/dev/sdw"}) {
        SCOPED_TRACE(device);
        const std::vector<std::string> calls = calls_for(smartctl, device);
        EXPECT_EQ(calls.front(), std::string("--json -t long ") + device);
        // The abort, -X, has to be the last call for each drive: a poll after it would show the
        // program still following a test it had given up. front() and back() are valid here
        // because both_started saw two calls for each.
        EXPECT_EQ(calls.back(), std::string("--json -X ") + device);
    }
    EXPECT_NE(child.stdout_text().find("  Self-test: long, aborted (aborted by vardo (interrupted))"),
              std::string::npos)
        << child.stdout_text();
    // The surface test waits for the drive's own test, so an interruption during that leaves no
    // block read.
    EXPECT_NE(child.stdout_text().find("Tested:   0 of 16 blocks"), std::string::npos) << child.stdout_text();
    // Two disks leave two reports, so only_report cannot be used here.
    for (const auto &entry : fs::directory_iterator(dir_)) {
        // The batch's table beside the reports is no report.
        if (entry.path().extension() != ".json" || entry.path().filename().string().rfind("batch-", 0) == 0)
            continue;
        std::ifstream in(entry.path());
        const json report = json::parse(in);
        EXPECT_EQ(report["smart"]["self_test"]["result"], "aborted");
        // An abort by the user makes the verdict "interrupted", unlike the abort by the drive in
        // the first test, after which the surface test still runs and decides.
        EXPECT_EQ(report["verdict"], "interrupted");
        EXPECT_EQ(report["blocks_done"], 0);
    }
}

TEST_F(CliSelfTest, BadUseIsRefusedBeforeAnythingRuns)
{
    rig::TestDisk disk(16 * BLOCK);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    SelfTestStandIn smartctl(smartctl_fixture("selftest-ata-start.json"), 0, {});
    // In order: an unknown kind, a missing kind, a self-test with SMART switched off, and a
    // self-test where no disk is tested.
    const std::vector<std::vector<std::string>> refused = {
        {"--read", "/dev/sdv", "--smart-test", "extended"},
        {"--read", "/dev/sdv", "--smart-test"},
        {"--read", "/dev/sdv", "--smart-test", "short", "--no-smart"},
        {"--list", "--smart-test", "short"},
    };
    // A copy, since the program's path is put in front of the options.
    for (std::vector<std::string> args : refused) {
        SCOPED_TRACE(args.back());
        args.insert(args.begin(), VARDO_CLI_PATH);
        const rig::Result r = rig::run(sandbox.command(args), "", RUN_TIMEOUT_S, {smartctl.path_env()});
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("--smart-test"), std::string::npos) << r.err;
        // Looks at the whole log without calls_for, so even a plain SMART reading before the
        // refusal would show.
        EXPECT_TRUE(smartctl.calls().empty());
    }
}

}  // namespace
