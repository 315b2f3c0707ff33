// SPDX-License-Identifier: GPL-2.0-or-later
// smartctl started from a real-time thread (a test worker, the programs'
// main thread once the library has started) runs at the ordinary priority.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <functional>
#include <thread>

#include "report_support.h"
#include "record/smart_menu_report.h"
#include "record/smart_snapshot.h"

namespace {

using report_test::smartctl_fixture;
using report_test::SmartctlStandIn;

// A test worker runs at real-time priority and reads SMART after its test,
// and the menus ask for their report from the main thread, which the
// library's start puts at real-time priority: smartctl must not inherit it.
TEST(SmartRead, SmartctlRunsAtTheOrdinaryPriorityFromARealTimeThread)
{
    struct Caller {
        const char *name;
        std::function<void()> run;
    };
    const Caller callers[] = {
        {"the report's reading", [] { smart_read("/dev/sdv"); }},
        {"a menu's report", [] { smart_menu_report({"-A", "-i"}, "/dev/sdv"); }},
    };
    for (const Caller &caller : callers) {
        SCOPED_TRACE(caller.name);
        SmartctlStandIn smartctl({{smartctl_fixture("ata-healthy.json"), 0}});
        report_test::PathPrepended path(smartctl.dir());
        int set = -1;
        std::thread worker([&] {
            const sched_param fifo = {sched_get_priority_max(SCHED_FIFO)};
            set = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
            if (set == 0)
                caller.run();
        });
        worker.join();
        if (set != 0)
            GTEST_SKIP() << "no real-time priority here: " << strerror(set);
        EXPECT_NE(smartctl.last_scheduling().find("SCHED_OTHER"), std::string::npos)
            << smartctl.last_scheduling();
    }
}

}  // namespace
