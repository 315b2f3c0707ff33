// SPDX-License-Identifier: GPL-2.0-or-later
// SMART of several disks read at once, one thread per disk, and skipped
// with --no-smart.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

#include <cstring>

#include "report_outputs.h"
#include "smart_snapshot.h"
#include "report_support.h"

namespace {

using report_test::smartctl_fixture;
using report_test::SmartctlStandIn;

}  // namespace

namespace {

TEST(SmartRead, SeveralDisksAtOnceOrNoneWithNoSmart)
{
    SmartctlStandIn smartctl({{smartctl_fixture("ata-healthy.json"), 0}});
    report_test::PathPrepended path(smartctl.dir());
    const std::vector<std::string> devices = {"/dev/sda", "/dev/sdb", "/dev/sdc"};
    ReportOutputs outputs;
    std::vector<SmartReading> before = report_smart_before_all(outputs, devices);
    ASSERT_EQ(before.size(), 3u);
    before[1] = {std::nullopt, "smartctl timed out"};
    const std::vector<SmartRecord> smart = report_smart_after_all(outputs, devices, std::move(before));
    ASSERT_EQ(smart.size(), 3u);
    EXPECT_TRUE(smart[0].available);
    EXPECT_FALSE(smart[1].available);
    EXPECT_EQ(smart[1].reason, "smartctl timed out");
    EXPECT_TRUE(smart[2].available);

    outputs.smart = false;
    const SmartRecord skipped = report_smart_after_all(outputs, {"/dev/sda"}, report_smart_before_all(outputs, {"/dev/sda"}))[0];
    EXPECT_FALSE(skipped.available);
    EXPECT_EQ(skipped.reason, "not read (--no-smart)");
    EXPECT_FALSE(skipped.before);
}

// A test worker runs at real-time priority and reads SMART after its test:
// smartctl must not inherit that priority.
TEST(SmartRead, SmartctlRunsAtTheOrdinaryPriorityFromARealTimeThread)
{
    SmartctlStandIn smartctl({{smartctl_fixture("ata-healthy.json"), 0}});
    report_test::PathPrepended path(smartctl.dir());
    // Written by the worker and read only after join, so it needs no lock.
    int set = -1;
    std::thread worker([&] {
        const sched_param fifo = {sched_get_priority_min(SCHED_FIFO)};
        set = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
        // Without the right to real-time priority nothing is read, and the test is skipped below.
        if (set == 0)
            smart_read("/dev/sdv");
    });
    worker.join();
    if (set != 0)
        GTEST_SKIP() << "no real-time priority here: " << strerror(set);
    EXPECT_NE(smartctl.last_scheduling().find("SCHED_OTHER"), std::string::npos) << smartctl.last_scheduling();
}

}  // namespace
