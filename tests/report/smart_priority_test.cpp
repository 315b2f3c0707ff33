// SPDX-License-Identifier: GPL-2.0-or-later
// smartctl started from a real-time test worker runs at the ordinary
// priority.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <thread>

#include "report_support.h"
#include "record/smart_snapshot.h"

namespace {

using report_test::smartctl_fixture;
using report_test::SmartctlStandIn;

// A test worker runs at real-time priority and reads SMART after its test:
// smartctl must not inherit that priority.
TEST(SmartRead, SmartctlRunsAtTheOrdinaryPriorityFromARealTimeThread)
{
    SmartctlStandIn smartctl({{smartctl_fixture("ata-healthy.json"), 0}});
    report_test::PathPrepended path(smartctl.dir());
    int set = -1;
    std::thread worker([&] {
        const sched_param fifo = {sched_get_priority_min(SCHED_FIFO)};
        set = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
        if (set == 0)
            smart_read("/dev/sdv");
    });
    worker.join();
    if (set != 0)
        GTEST_SKIP() << "no real-time priority here: " << strerror(set);
    EXPECT_NE(smartctl.last_scheduling().find("SCHED_OTHER"), std::string::npos) << smartctl.last_scheduling();
}

}  // namespace
