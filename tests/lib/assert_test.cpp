// SPDX-License-Identifier: GPL-2.0-or-later
// The assertion diagnostic: condition, file, line and function, then abort,
// also in builds with NDEBUG.
#include <signal.h>

#include <string>

#include "dp_assert.h"
#include "lib_support.h"

namespace {

constexpr int kCheckLine = __LINE__ + 1;
void check_widget_count(int n) { DP_ASSERT(n == 42); }

TEST(AssertDeathTest, NamesConditionFileLineAndFunctionThenAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string expected = std::string("assert_test\\.cpp:") + std::to_string(kCheckLine) +
                                 ": check_widget_count: Assertion `n == 42' failed\\.";
    EXPECT_EXIT(check_widget_count(7), ::testing::KilledBySignal(SIGABRT), expected);
}

TEST(AssertTest, HoldingConditionIsEvaluatedOnceAndPasses)
{
    int evaluations = 0;
    DP_ASSERT(++evaluations == 1);
    EXPECT_EQ(evaluations, 1);
    check_widget_count(42);
}

}  // namespace
