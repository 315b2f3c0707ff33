// SPDX-License-Identifier: GPL-2.0-or-later
// The context, the level filter, the "[LEVEL] message" formatter and the
// stderr sink; start-up's registry and real-time switch.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "lib_support.h"
#include "context.h"

using libtest::LibTest;
using libtest::log_lines;

namespace {

// Checks logging from formatter to sink, then the scheduling change dp_init makes. The formatter
// is called directly through a variadic wrapper, while the filter tests send messages through
// dp_log to the recording sink that LibTest installs. Later tests replace that sink or build a new
// context, and read stderr instead. Tests of start-up call dp_finish first, because SetUp has
// already made a context.
std::string form(int level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *line = dp_log_default_form_string(level, fmt, args);
    va_end(args);
    // A std::string cannot be built from a null pointer, so failure comes back as a marker text
    // the tests can compare.
    if (line == nullptr)
        return "(null)";
    // The formatter hands over a heap string, which is copied and then released with free.
    std::string text = line;
    std::free(line);
    return text;
}

struct FormCase {
    int level;
    const char *expected;
};
// GoogleTest finds this by argument lookup and uses it to print the parameter in place of raw
// bytes.
void PrintTo(const FormCase &c, std::ostream *out) { *out << "level" << c.level; }

class FormatterTest : public LibTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(FormatterTest, PrefixesTheLevelNameAndAddsNoNewline)
{
    const FormCase &c = GetParam();
    EXPECT_EQ(form(c.level, "disk %s: %d blocks", "sdv", 42), c.expected);
}

// -1 and 6 lie just outside the named levels, so they catch a name lookup that is off by one at
// either end; INT_MIN catches one that checks only the upper bound.
INSTANTIATE_TEST_SUITE_P(
    Levels, FormatterTest,
    ::testing::Values(FormCase{DP_LOG_PANIC, "[PANIC] disk sdv: 42 blocks"},
                      FormCase{DP_LOG_FATAL, "[FATAL] disk sdv: 42 blocks"},
                      FormCase{DP_LOG_ERROR, "[ERROR] disk sdv: 42 blocks"},
                      FormCase{DP_LOG_WARNING, "[WARNING] disk sdv: 42 blocks"},
                      FormCase{DP_LOG_INFO, "[INFO] disk sdv: 42 blocks"},
                      FormCase{DP_LOG_DEBUG, "[DEBUG] disk sdv: 42 blocks"},
                      FormCase{-1, "[UNKNOWN] disk sdv: 42 blocks"},
                      FormCase{6, "[UNKNOWN] disk sdv: 42 blocks"},
                      FormCase{9, "[UNKNOWN] disk sdv: 42 blocks"},
                      FormCase{INT_MIN, "[UNKNOWN] disk sdv: 42 blocks"}));

TEST_F(LibTest, FormatterKeepsTheMessagesOwnNewline)
{
    EXPECT_EQ(form(DP_LOG_ERROR, "outrageous error at scanning model name\n"),
              "[ERROR] outrageous error at scanning model name\n");
    // An empty message still gets the prefix with its trailing space.
    EXPECT_EQ(form(DP_LOG_INFO, "%s", ""), "[INFO] ");
}

TEST_F(LibTest, FormatterFailureWritesTheFixedTextAndReturnsNull)
{
    // A field width beyond INT_MAX makes the C library refuse the format.
    const char *unformattable = "%2147483648d";
    // The capture must be running before the call, since the formatter reports its failure on
    // stderr itself.
    testing::internal::CaptureStderr();
    std::string line = form(DP_LOG_ERROR, unformattable, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "(null)");
    EXPECT_EQ(err, "Forming log string fail\n");
}

struct FilterCase {
    int threshold;
    int level;
    bool delivered;
};
void PrintTo(const FilterCase &c, std::ostream *out)
{
    *out << "threshold" << c.threshold << "_level" << c.level;
}

class FilterTest : public LibTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, DeliversOnlyLevelsUpToTheThreshold)
{
    const FilterCase &c = GetParam();
    dp_log_set_level(c.threshold);
    EXPECT_EQ(dp_log_get_level(), c.threshold);
    dp_log(c.level, "message %d\n", 17);
    auto lines = log_lines();
    if (c.delivered) {
        // An ASSERT, because the lines below index the first element.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].text, "message 17\n");
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

// A message passes when its level is at most the threshold, with no clamping on either side. At 4,
// level -1 is delivered and 9 is not; at -1 even DP_LOG_PANIC is held back.
INSTANTIATE_TEST_SUITE_P(Thresholds, FilterTest,
                         ::testing::Values(FilterCase{4, DP_LOG_PANIC, true},
                                           FilterCase{4, DP_LOG_WARNING, true},
                                           FilterCase{4, DP_LOG_INFO, true},
                                           FilterCase{4, DP_LOG_DEBUG, false},
                                           FilterCase{4, 9, false},
                                           FilterCase{4, -1, true},
                                           FilterCase{5, DP_LOG_DEBUG, true},
                                           FilterCase{5, 6, false},
                                           FilterCase{0, DP_LOG_PANIC, true},
                                           FilterCase{0, DP_LOG_FATAL, false},
                                           FilterCase{-1, DP_LOG_PANIC, false}));

TEST_F(LibTest, InitSetsTheDefaultsAndFinishClearsTheContext)
{
    // Ends the context from SetUp, whose callback was already replaced by the recording sink, so
    // that the defaults are seen on a new one. TearDown finishes that one.
    dp_finish();
    EXPECT_EQ(dp_ctx_global, nullptr);
    ASSERT_EQ(dp_init(), 0);
    ASSERT_NE(dp_ctx_global, nullptr);
    EXPECT_EQ(dp_log_get_level(), DP_LOG_INFO);
    EXPECT_EQ(dp_ctx_global->log_callback, &dp_log_default_func);
}

TEST_F(LibTest, DefaultSinkWritesTheFormedLineToStderr)
{
    dp_log_set_callback(dp_log_default_func);
    testing::internal::CaptureStderr();
    dp_log(DP_LOG_ERROR, "outrageous error at scanning model name\n");
    // Level -1 is below the default threshold, so it gets through and is named UNKNOWN; the debug
    // line after it must leave no trace in the exact comparison.
    dp_log(-1, "odd level %d\n", -1);
    dp_log(DP_LOG_DEBUG, "not at the default threshold\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[ERROR] outrageous error at scanning model name\n"
              "[UNKNOWN] odd level -1\n");
}

TEST_F(LibTest, NullSinkSwitchesLoggingOffAtEveryLevel)
{
    dp_log_set_callback(nullptr);
    // With the threshold this high the filter lets every level in the loop through, so the silence
    // can only come from the null callback.
    dp_log_set_level(INT_MAX);
    testing::internal::CaptureStderr();
    for (int level = -1; level <= 9; ++level)
        dp_log(level, "level %d\n", level);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Empty stderr rules out a fallback to the default sink; this rules out that the recording
    // sink is still in use.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(LibTest, InitAsRootSwitchesTheProcessToLowestFifoQuietly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "real-time scheduling needs root";
    dp_finish();
    sched_param normal{};
    // The dp_init in SetUp may already have switched the process to SCHED_FIFO. Going back to
    // ordinary scheduling makes the check below prove what the second dp_init does.
    ASSERT_EQ(sched_setscheduler(0, SCHED_OTHER, &normal), 0);
    // The new context starts with the default sink, so a warning from dp_init would show up here.
    testing::internal::CaptureStderr();
    ASSERT_EQ(dp_init(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO);
    sched_param param{};
    ASSERT_EQ(sched_getparam(0, &param), 0);
    EXPECT_EQ(param.sched_priority, sched_get_priority_min(SCHED_FIFO));
}

// An unprivileged process may not take SCHED_FIFO: start-up warns and goes on.
void init_without_privileges()
{
    // Must precede dp_init, which would otherwise succeed in raising the policy when the tests run
    // as root. Codes 10 to 12 come from this call, so 13 is left for dp_init.
    libtest::drop_privileges_or_exit();
    if (dp_init() != 0)
        std::_Exit(13);
    // Leaves at once, without running the fixture's TearDown or exit handlers in the child.
    std::_Exit(0);
}

TEST_F(LibTest, InitWithoutPrivilegesWarnsAndCarriesOn)
{
    // This style runs the test binary anew for the child instead of continuing from a bare fork.
    // The dropped privileges stay in that child, and later tests keep theirs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the child's stderr, and the brackets are escaped because it
    // is a regular expression.
    EXPECT_EXIT(init_without_privileges(), ::testing::ExitedWithCode(0),
                "\\[WARNING\\] sched_setscheduler fail, ret -1\n");
}

}  // namespace
