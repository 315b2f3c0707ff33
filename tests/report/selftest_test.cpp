// SPDX-License-Identifier: GPL-2.0-or-later
// The drive's self-test through smartctl: each protocol's progress and
// results read from smartctl's JSON, and one test followed from its start to
// its end against a stand-in smartctl that answers by command: passed,
// failed with the LBA, refused, aborted on a stop (the stand-in sees -X).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "record/smart_selftest.h"
#include "report_support.h"

namespace {

using report_test::smartctl_fixture;

struct PollCase {
    const char *fixture;
    SelfTestOutcome outcome;
    // Empty means that the parser must give no percentage, which is not the same as 0: a SCSI
    // drive's running test has none.
    std::optional<int> remaining_percent;
    std::optional<uint64_t> first_error_lba;
    const char *status;
};

TEST(SelfTest, EachProtocolsProgressAndResultsAreRead)
{
    const PollCase cases[] = {
        {"selftest-ata-running.json", SelfTestOutcome::running, 90, {}, "in progress, 90% of test remaining"},
        {"selftest-ata-passed.json", SelfTestOutcome::passed, {}, {}, "completed without error"},
        {"selftest-ata-read-failure.json", SelfTestOutcome::failed, {}, 104870168, "completed: read failure"},
        {"selftest-ata-aborted.json", SelfTestOutcome::aborted, {}, {}, "aborted by host"},
        {"selftest-nvme-running.json", SelfTestOutcome::running, 60, {}, "Short self-test in progress"},
        {"selftest-nvme-failed.json", SelfTestOutcome::failed, {}, 7340032, "Completed: failed segments"},
        {"selftest-scsi-running.json", SelfTestOutcome::running, {}, {}, "Self test in progress ..."},
        {"selftest-scsi-passed.json", SelfTestOutcome::passed, {}, {}, "Completed"},
        // The full report of a drive that logged a failure long ago but whose
        // latest test passed: the status of now decides, not an old entry.
        {"ata-failing.json", SelfTestOutcome::passed, {}, {}, "completed without error"},
    };
    for (const PollCase &c : cases) {
        SCOPED_TRACE(c.fixture);
        const SelfTestResult r = selftest_parse_poll(smartctl_fixture(c.fixture), 0, SelfTestKind::short_test);
        // The names are compared, not the enumerators, so that a failure prints words. One side is
        // made a std::string because two plain char pointers would be compared by address.
        EXPECT_EQ(selftest_outcome_name(r.outcome), std::string(selftest_outcome_name(c.outcome)));
        EXPECT_EQ(r.remaining_percent, c.remaining_percent);
        EXPECT_EQ(r.first_error_lba, c.first_error_lba);
        EXPECT_EQ(r.status, c.status);
    }
}

// An ATA drive gives its polling time for each kind; the others none.
TEST(SelfTest, TheDrivesOwnEstimateIsReadForItsKind)
{
    // The same ATA fixture is read with both kinds and must give 2 and 1212 minutes, so it is the
    // kind passed in that picks the estimate, not the kind of test the drive is running.
    const struct {
        const char *fixture;
        SelfTestKind kind;
        std::optional<uint64_t> minutes;
    } cases[] = {
        {"selftest-ata-running.json", SelfTestKind::short_test, 2},
        {"selftest-ata-running.json", SelfTestKind::long_test, 1212},
        {"selftest-ata-read-failure.json", SelfTestKind::long_test, 1212},
        {"ata-failing.json", SelfTestKind::long_test, 79},
        {"selftest-nvme-running.json", SelfTestKind::long_test, std::nullopt},
        {"selftest-scsi-running.json", SelfTestKind::long_test, std::nullopt},
    };
    for (const auto &c : cases) {
        // The kind is part of the trace because one fixture appears under both kinds.
        SCOPED_TRACE(std::string(c.fixture) + " " + selftest_kind_name(c.kind));
        EXPECT_EQ(selftest_parse_poll(smartctl_fixture(c.fixture), 0, c.kind).drive_estimate_minutes, c.minutes);
    }
}

// An answer that tells nothing counts as running, not as failed or passed, so a single bad look
// cannot end the following of a test that still goes on in the drive. A status value of the wrong
// type, such as "x", is treated like a missing one.
TEST(SelfTest, AnAnswerWithNothingToReadIsStillRunning)
{
    for (const char *text : {"", "not json", "{}", R"({"smartctl": {"exit_status": 2}})",
                             R"({"ata_smart_data": {"self_test": {"status": {"value": "x"}}}})",
                             R"({"nvme_self_test_log": {"table": [{"self_test_result": {"value": 15}}]}})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(selftest_parse_poll(text, 0, SelfTestKind::long_test).outcome, SelfTestOutcome::running);
    }
}

TEST(SelfTest, ADriveWithoutSelfTestsSaysSo)
{
    // In ATA a status of 0 alone means that the last test ended without error. The capability flag
    // has to win over it, or a drive that cannot test itself would be shown as passed.
    const std::string no_tests =
        R"({"ata_smart_data": {"capabilities": {"self_tests_supported": false}, "self_test": {"status": {"value": 0}}}})";
    EXPECT_EQ(selftest_parse_poll(no_tests, 0, SelfTestKind::short_test).outcome, SelfTestOutcome::not_supported);
}

TEST(SelfTest, AStartIsRefusedWithSmartctlsReason)
{
    // The result is the reason for a refusal, so nullopt is the good case: the test was started.
    EXPECT_EQ(selftest_parse_start(smartctl_fixture("selftest-ata-start.json"), 0), std::nullopt);
    const std::optional<std::string> busy = selftest_parse_start(smartctl_fixture("selftest-start-busy.json"), 4);
    // Ends the test here if there is no reason, since the next line looks into the optional.
    ASSERT_TRUE(busy);
    EXPECT_NE(busy->find("Can't start self-test"), std::string::npos);
    EXPECT_EQ(selftest_parse_start(smartctl_fixture("loop-no-smart.json"), 1),
              std::optional<std::string>("/dev/loop0: Unable to detect device type"));
    // An exit status of 0 is not enough: without readable JSON the start is not taken as done.
    EXPECT_NE(selftest_parse_start("garbage", 0), std::nullopt);
}

// The codes that no recorded fixture shows, each in smartctl's own shape:
// SCSI's newest result (1 and 2 aborted, 3 to 7 failed, with the LBA of the
// first failure), ATA's status byte when smartctl gives no
// remaining_percent (the lower half then counts tenths remaining).
std::string scsi_result(int code)
{
    // The LBA of 4242 is in the JSON for every code, also for 0, 1, 2 and 15. The cases that
    // expect no LBA thus show that it is passed on for a failed test alone.
    return R"({"scsi_self_test_0": {"code": {"value": 1, "string": "Background short"},
               "result": {"value": )" +
           std::to_string(code) + R"(, "string": "r"}, "lba_first_failure": {"value": 4242}}})";
}

std::string ata_status(int status_byte)
{
    // There is no remaining_percent here, so the percentage can come from the status byte alone.
    // The support flag is true to keep the answer from being read as not_supported.
    return R"({"ata_smart_data": {"capabilities": {"self_tests_supported": true},
               "self_test": {"status": {"value": )" +
           std::to_string(status_byte) + R"(, "string": "s"}}}})";
}

TEST(SelfTest, EveryResultCodeIsReadAsTheDriveMeansIt)
{
    using O = SelfTestOutcome;
    // For ATA the upper half of the byte gives the state and the lower half the tenths left: 0xF3
    // is running with 3 tenths, so 30, and 0xF0 is running with 0, which must not become empty. In
    // 0x73 the upper half 7 is a failure, and its lower 3 gives no percentage because the test is
    // no longer running.
    const struct {
        std::string json;
        O outcome;
        std::optional<int> remaining_percent;
        std::optional<uint64_t> first_error_lba;
    } cases[] = {
        {scsi_result(0), O::passed, {}, {}},   {scsi_result(1), O::aborted, {}, {}},
        {scsi_result(2), O::aborted, {}, {}},  {scsi_result(3), O::failed, {}, 4242},
        {scsi_result(4), O::failed, {}, 4242}, {scsi_result(5), O::failed, {}, 4242},
        {scsi_result(6), O::failed, {}, 4242}, {scsi_result(7), O::failed, {}, 4242},
        {scsi_result(15), O::running, {}, {}},
        {ata_status(0xF3), O::running, 30, {}}, {ata_status(0xF0), O::running, 0, {}},
        {ata_status(0xF9), O::running, 90, {}}, {ata_status(0x25), O::aborted, {}, {}},
        {ata_status(0x10), O::aborted, {}, {}}, {ata_status(0x73), O::failed, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const SelfTestResult r = selftest_parse_poll(c.json, 0, SelfTestKind::short_test);
        EXPECT_EQ(selftest_outcome_name(r.outcome), std::string(selftest_outcome_name(c.outcome)));
        EXPECT_EQ(r.remaining_percent, c.remaining_percent);
        // The failed ATA case expects no LBA because its JSON holds only the status and no log
        // entry to take one from.
        EXPECT_EQ(r.first_error_lba, c.first_error_lba);
    }
}

TEST(SelfTest, KindsAndOutcomesHaveTheirNames)
{
    EXPECT_EQ(selftest_kind_of("short"), SelfTestKind::short_test);
    EXPECT_EQ(selftest_kind_of("long"), SelfTestKind::long_test);
    // A word that is not known gives nullopt and is not turned into some default kind.
    EXPECT_EQ(selftest_kind_of("extended"), std::nullopt);
    EXPECT_STREQ(selftest_kind_name(SelfTestKind::long_test), "long");
    EXPECT_STREQ(selftest_outcome_name(SelfTestOutcome::not_supported), "not_supported");
}

using report_test::SelfTestStandIn;

// Polls every 50 ms so that a run of several looks ends quickly, while 10 s for each smartctl call
// leaves room on a slow machine. The kind is left at its default, which the runs below expect to
// reach smartctl as "-t short".
SelfTestPlan quick_plan()
{
    SelfTestPlan plan;
    plan.poll_interval_ms = 50;
    plan.smartctl_timeout_ms = 10 * 1000;
    return plan;
}

struct RunCase {
    const char *name;
    const char *start;
    int start_status;
    std::vector<const char *> polls;
    SelfTestOutcome outcome;
    std::optional<uint64_t> first_error_lba;
    int progress_calls;  // looks at a running test before its end
};

TEST(SelfTest, OneTestIsFollowedFromItsStartToItsEnd)
{
    // In the first case the looks see running, running, passed: progress is reported twice, as the
    // final result is returned and not reported. The two refused cases still hold a passed answer
    // for a look, so a run that went on after the refusal would end as passed and be noticed.
    const RunCase cases[] = {
        {"passed after two looks", "selftest-ata-start.json", 0,
         {"selftest-ata-running.json", "selftest-ata-running.json", "selftest-ata-passed.json"},
         SelfTestOutcome::passed, {}, 2},
        {"failed with its LBA", "selftest-ata-start.json", 0,
         {"selftest-ata-running.json", "selftest-ata-read-failure.json"}, SelfTestOutcome::failed, 104870168, 1},
        {"NVMe failed", "selftest-ata-start.json", 0, {"selftest-nvme-running.json", "selftest-nvme-failed.json"},
         SelfTestOutcome::failed, 7340032, 1},
        {"refused at its start", "selftest-start-busy.json", 4, {"selftest-ata-passed.json"},
         SelfTestOutcome::not_supported, {}, 0},
        {"no SMART at all", "loop-no-smart.json", 1, {"selftest-ata-passed.json"}, SelfTestOutcome::not_supported,
         {}, 0},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> polls;
        for (const char *p : c.polls)
            polls.push_back(smartctl_fixture(p));
        SelfTestStandIn smartctl(smartctl_fixture(c.start), c.start_status, polls);
        report_test::PathPrepended path(smartctl.dir());
        int progress_calls = 0;
        // The empty third argument means that nobody can ask for a stop in these runs.
        const SelfTestResult r = selftest_run("/dev/sdv", quick_plan(), {}, [&](const SelfTestResult &now) {
            EXPECT_EQ(now.outcome, SelfTestOutcome::running);
            ++progress_calls;
        });
        EXPECT_EQ(r.outcome, c.outcome) << r.status;
        EXPECT_EQ(r.first_error_lba, c.first_error_lba);
        EXPECT_EQ(progress_calls, c.progress_calls);
        const std::vector<std::string> calls = smartctl.calls();
        // front() on an empty vector is undefined, so the test must end here if nothing was
        // called.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "--json -t short /dev/sdv");
        // Each call after the first must be a look. This also shows that a test which ended by
        // itself gets no -X and that no second test is started.
        for (size_t i = 1; i < calls.size(); ++i)
            EXPECT_EQ(calls[i], "--json -c -l selftest /dev/sdv");
    }
}

TEST(SelfTest, AStopAbortsTheRunningTestInTheDrive)
{
    SelfTestStandIn smartctl(smartctl_fixture("selftest-ata-start.json"), 0,
                             {smartctl_fixture("selftest-ata-running.json")});
    report_test::PathPrepended path(smartctl.dir());
    // Links the two callbacks: the progress callback sets it and the stop callback reads it, so
    // the stop comes at a known look and not after a guessed time.
    std::atomic<bool> stop{false};
    SelfTestPlan plan = quick_plan();
    plan.kind = SelfTestKind::long_test;
    int looks = 0;
    const SelfTestResult r = selftest_run(
        "/dev/sdv", plan, [&] { return stop.load(std::memory_order_relaxed); },
        [&](const SelfTestResult &now) {
            EXPECT_EQ(now.remaining_percent, 90);
            // The stop comes at the third look, when the drive's test has surely been started and
            // seen running, so it cannot be mistaken for a stop before the start.
            if (++looks == 3)
                stop.store(true, std::memory_order_relaxed);
        });
    EXPECT_EQ(r.outcome, SelfTestOutcome::aborted);
    EXPECT_EQ(r.kind, SelfTestKind::long_test);
    EXPECT_EQ(r.status, "aborted by vardo (interrupted)");
    const std::vector<std::string> calls = smartctl.calls();
    // At least the start and the abort, so that front and back are two different calls. The number
    // of looks between them is left open.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), "--json -t long /dev/sdv");
    // The abort is the last command: the drive is not asked again after it.
    EXPECT_EQ(calls.back(), "--json -X /dev/sdv");
}

TEST(SelfTest, ADriveThatNeverEndsItsTestIsGivenUp)
{
    SelfTestStandIn smartctl(smartctl_fixture("selftest-ata-start.json"), 0,
                             {smartctl_fixture("selftest-ata-running.json")});
    report_test::PathPrepended path(smartctl.dir());
    SelfTestPlan plan = quick_plan();
    // With a look every 50 ms, 300 ms allow for a handful of looks before the run gives up on the
    // endless test.
    plan.give_up_ms = 300;
    // Both callbacks are empty, so selftest_run has to work without a stop to ask for and without
    // anyone to tell of progress.
    const SelfTestResult r = selftest_run("/dev/sdv", plan, {}, {});
    // The outcome is the same as for a stop by the user; the status text alone tells the two
    // apart.
    EXPECT_EQ(r.outcome, SelfTestOutcome::aborted);
    EXPECT_NE(r.status.find("did not end its test in time"), std::string::npos);
    // Giving up must also end the test in the drive, not merely stop watching it.
    EXPECT_EQ(smartctl.calls().back(), "--json -X /dev/sdv");
}

TEST(SelfTest, AStopBeforeTheStartRunsNothing)
{
    SelfTestStandIn smartctl(smartctl_fixture("selftest-ata-start.json"), 0, {});
    report_test::PathPrepended path(smartctl.dir());
    // The stop is already asked for at the first question. The outcome is not_run and not aborted,
    // because nothing was begun in the drive, and so no -X is sent either.
    const SelfTestResult r = selftest_run("/dev/sdv", quick_plan(), [] { return true; }, {});
    EXPECT_EQ(r.outcome, SelfTestOutcome::not_run);
    EXPECT_TRUE(smartctl.calls().empty());
}

}  // namespace
