// SPDX-License-Identifier: GPL-2.0-or-later
// The menus' SMART report through the one runner of smartctl, with a
// stand-in smartctl first on the search path: smartctl's text unchanged,
// its arguments as given and no shell between, a smartctl that hangs or
// prints without end stopped at the bounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "record/smart_menu_report.h"
#include "report_support.h"

namespace {

using report_test::SmartctlStandIn;

std::string letters(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('A' + i % 26 + (i / 26 % 2) * ('a' - 'A'));
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The stand-in that wrote its pid is gone: killed, not left running.
void expect_gone(const SmartctlStandIn &smartctl)
{
    std::ifstream pid_file(smartctl.pid_path());
    pid_t pid = 0;
    pid_file >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), -1) << "the stand-in smartctl is still there";
    EXPECT_EQ(errno, ESRCH);
}

TEST(SmartMenuReport, TheTextAsSmartctlPrintedItWhateverItsStatus)
{
    struct Case {
        std::string output;
        int status;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"abc", 0, "abc"},  // no newline of its own
        {"=== START OF READ SMART DATA SECTION ===\n", 4, "=== START OF READ SMART DATA SECTION ===\n"},
        // around a pipe's and a read's pieces
        {letters(1025), 0, letters(1025)},
        {letters(100000), 0, letters(100000)},
        {"", 0, std::nullopt},
        {"", 2, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.output.size()) + " bytes, status " + std::to_string(c.status));
        SmartctlStandIn smartctl({{c.output, c.status}});
        report_test::PathPrepended path(smartctl.dir());
        const SmartMenuReport report = smart_menu_report({"-A", "-i"}, "/dev/sdv");
        EXPECT_EQ(report.text, c.text);
        EXPECT_EQ(report.trouble, "");
        EXPECT_EQ(smartctl.last_args(), (std::vector<std::string>{"-A", "-i", "/dev/sdv"}));
    }
}

// A device path is one argument to smartctl and nothing else runs.
TEST(SmartMenuReport, TheDevicePathReachesSmartctlAsOneArgument)
{
    const std::string mark = "/tmp/vardo-smart-menu-mark-" + std::to_string(getpid());
    const std::string paths[] = {"/tmp/x'; touch " + mark + "; '", "/dev/$(touch " + mark + ")",
                                 "/dev/`touch " + mark + "`", "/dev/sdv; touch " + mark,
                                 "/dev/sd v", "/dev/it's", "/dev/*", "/dev/sdv > " + mark, "/dev/$HOME"};
    SmartctlStandIn smartctl({{"report\n", 0}});
    report_test::PathPrepended path(smartctl.dir());
    for (const std::string &dev : paths) {
        SCOPED_TRACE(dev);
        EXPECT_EQ(smart_menu_report({"-s", "on", "-A"}, dev).text, "report\n");
        EXPECT_EQ(smartctl.last_args(), (std::vector<std::string>{"-s", "on", "-A", dev}));
        EXPECT_FALSE(std::filesystem::exists(mark)) << "a shell ran part of " << dev;
    }
    std::filesystem::remove(mark);
}

TEST(SmartMenuReport, NoSmartctlOnThePathGivesNoReportAndNoTrouble)
{
    const std::string empty = "/tmp/vardo-smart-menu-empty-" + std::to_string(getpid());
    std::filesystem::create_directory(empty);
    const char *old = getenv("PATH");
    const std::string saved = old != nullptr ? old : "/usr/bin:/bin";
    setenv("PATH", empty.c_str(), 1);
    const SmartMenuReport report = smart_menu_report({"-A", "-i"}, "/dev/sdv");
    setenv("PATH", saved.c_str(), 1);
    std::filesystem::remove(empty);
    EXPECT_FALSE(report.text);
    EXPECT_EQ(report.trouble, "");
}

void ignore_alarm(int) {}

// A handler without SA_RESTART and a timer every millisecond: the reads of
// the pipe fail with EINTR again and again, and the text is still whole.
TEST(SmartMenuReport, WholeWhenSignalsInterruptItsReads)
{
    SmartctlStandIn smartctl({{letters(300000), 0}});
    report_test::PathPrepended path(smartctl.dir());
    struct sigaction alarm_action = {}, saved = {};
    alarm_action.sa_handler = ignore_alarm;
    sigemptyset(&alarm_action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &alarm_action, &saved), 0);
    const itimerval every_ms = {{0, 1000}, {0, 1000}}, off = {};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
    const SmartMenuReport report = smart_menu_report({"-A", "-i"}, "/dev/sdv");
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_EQ(report.text, letters(300000));
}

TEST(SmartMenuReport, AHangingSmartctlIsStoppedAtTheTimeoutAndSaidSo)
{
    SmartctlStandIn smartctl({{"never shown\n", 0}});
    smartctl.hang();
    report_test::PathPrepended path(smartctl.dir());
    const auto start = std::chrono::steady_clock::now();
    const SmartMenuReport report = smart_menu_report({"-A", "-i"}, "/dev/sdv", 400);
    EXPECT_LT(seconds_since(start), 10) << "waited for the stand-in's sleep";
    EXPECT_FALSE(report.text);
    EXPECT_EQ(report.trouble, "smartctl did not end within 1 s; it was stopped");
    expect_gone(smartctl);
}

// Without end: the menu comes back with the bound's first bytes, at once.
TEST(SmartMenuReport, ASmartctlPrintingWithoutEndIsCutAtTheBound)
{
    SmartctlStandIn smartctl({{"", 0}});
    smartctl.flood();
    report_test::PathPrepended path(smartctl.dir());
    const auto start = std::chrono::steady_clock::now();
    const SmartMenuReport report = smart_menu_report({"-A", "-i"}, "/dev/sdv", 60 * 1000);
    EXPECT_LT(seconds_since(start), 30) << "read on to the timeout";
    ASSERT_TRUE(report.text);
    EXPECT_EQ(report.text->size(), SMARTCTL_OUTPUT_LIMIT_BYTES);
    EXPECT_EQ(report.text->substr(0, 6), "y\ny\ny\n");
    EXPECT_EQ(report.trouble, "smartctl's report was cut after its first 8 MiB");
    expect_gone(smartctl);
}

}  // namespace
