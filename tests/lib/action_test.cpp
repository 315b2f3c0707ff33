// SPDX-License-Identifier: GPL-2.0-or-later
// The action framework on the calling thread with a scripted fake action:
// opening a run, the timed block and the loop's four ways of ending.
// Also the built-in actions' open refusals that need no device.
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_action.h"
#include "lib_support.h"
#include "builtin_actions.h"

using libtest::LibTest;
using libtest::logged;
using libtest::logged_containing;
using libtest::OwnedDev;
using libtest::script;
using libtest::Script;
using libtest::sleep_ms;
using libtest::fake_action;

namespace {

// Checks how an action is opened, stepped and closed, mostly with a fake action that takes its
// behaviour from the global script. A test fills script, opens a context and runs
// dp_action_perform_loop with observe as the callback; observe copies the context's figures into a
// Seen per call and can itself delay, interrupt or fail the run. The test then compares the loop's
// result, the step count and the Seen records with what was scripted. The tests of the built-in
// actions use no script and check that a refused open reports its reason and leaves no context,
// heap or file descriptor behind.
struct Seen {
    uint64_t performs_executed;
    int blk_access_errno;
    uint64_t blk_access_time;
};

// What the progress callback does on its calls (counted from 1), and saw.
struct Observer {
    // Calls count from 1, so a call number of 0 means the event does not happen.
    int fail_call = 0, fail_value = 0;
    int interrupt_call = 0;
    int slow_call = 0;
    unsigned slow_ms = 0;
    std::vector<Seen> seen;
};

// Records first, so the size of seen is the number of the current call. One call can both
// interrupt and fail: with interrupt_call and fail_call at 2 and fail_value 7, the second call
// sets the flag and then returns 7.
int observe(DP_ActionCtx *ctx, void *callback_priv)
{
    auto *o = static_cast<Observer *>(callback_priv);
    o->seen.push_back({ctx->performs_executed, ctx->blk_access_errno, ctx->blk_access_time});
    int call = static_cast<int>(o->seen.size());
    if (call == o->slow_call)
        sleep_ms(o->slow_ms);
    if (call == o->interrupt_call)
        ctx->interrupt.store(1, std::memory_order_relaxed);
    return call == o->fail_call ? o->fail_value : 0;
}

class ActionTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        // script is global, so settings of an earlier test would otherwise carry over into this
        // one.
        script = Script{};
    }
    void TearDown() override
    {
        // Closes the context while dev_, which it points to, still exists. A test that closes its
        // context itself has to set ctx_ to null, or it would be closed twice here.
        if (ctx_ != nullptr)
            dp_action_close(ctx_);
        LibTest::TearDown();
    }
    // Keeps the context in ctx_ so that TearDown closes it even when an ASSERT ends the test
    // early. The EXPECT does not stop the test, so callers check the result for null; a second
    // call would lose the first context.
    DP_ActionCtx *open_fake()
    {
        EXPECT_EQ(dp_action_open(&fake_action, dev_.get(), &ctx_), 0);
        return ctx_;
    }

    OwnedDev dev_{"/dev/fake", 1 << 20};
    DP_ActionCtx *ctx_ = nullptr;
};

TEST_F(ActionTest, OpenGivesTheActionAZeroedPrivateRecordAndAFreshContext)
{
    DP_ActionCtx *ctx = open_fake();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(script.opens, 1);
    EXPECT_TRUE(script.priv_was_zero);
    EXPECT_EQ(ctx->dev, dev_.get());
    EXPECT_EQ(ctx->action, &fake_action);
    EXPECT_EQ(ctx->blk_index, 0u);
    EXPECT_EQ(ctx->performs_executed, 0u);
    EXPECT_EQ(ctx->interrupt.load(), 0);
    EXPECT_EQ(ctx->finished.load(), 0);
    dp_action_close(ctx);
    ctx_ = nullptr;
    EXPECT_EQ(script.closes, 1);
}

TEST_F(ActionTest, FailingOpenReturnsItsResultLeavesNoContextAndLeaksNothing)
{
    script.open_result = 3;
    DP_ActionCtx *ctx = reinterpret_cast<DP_ActionCtx *>(&script);  // must be overwritten
    EXPECT_EQ(dp_action_open(&fake_action, dev_.get(), &ctx), 3);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(script.closes, 0);

    libtest::Residue left = libtest::residue_of([&] {
        ctx = nullptr;
        if (dp_action_open(&fake_action, dev_.get(), &ctx) != 3 || ctx != nullptr)
            ADD_FAILURE() << "open result or context changed on a repetition";
    });
    EXPECT_LT(left.heap_bytes, libtest::kHeapNoise);
}

// EIO on step 2 has to show as 0, EIO, 0: the first 0 proves that the old ENOSPC was cleared, the
// last that EIO is not carried over. The loop still returns 0, so an errno left by a step does not
// end the run by itself.
TEST_F(ActionTest, PerformRecordsTheStepsErrnoAndClearsItBeforeEachStep)
{
    script.performs_total = 3;
    script.errno_step = 2;
    script.errno_value = EIO;
    DP_ActionCtx *ctx = open_fake();
    ASSERT_NE(ctx, nullptr);
    Observer o;
    errno = ENOSPC;  // left over from before the run
    EXPECT_EQ(dp_action_perform_loop(ctx, observe, &o), 0);
    ASSERT_EQ(o.seen.size(), 3u);
    EXPECT_EQ(o.seen[0].blk_access_errno, 0);
    EXPECT_EQ(o.seen[1].blk_access_errno, EIO);
    EXPECT_EQ(o.seen[2].blk_access_errno, 0);
}

TEST_F(ActionTest, PerformTimesTheStepAloneInMicroseconds)
{
    script.performs_total = 3;
    script.slow_step = 2;
    script.slow_ms = 30;
    DP_ActionCtx *ctx = open_fake();
    ASSERT_NE(ctx, nullptr);
    Observer o;
    // A slow callback after the first step must not count towards any step.
    o.slow_call = 1;
    o.slow_ms = 60;
    EXPECT_EQ(dp_action_perform_loop(ctx, observe, &o), 0);
    ASSERT_EQ(o.seen.size(), 3u);
    // Step 2 sleeps 30 ms, so it must read 30000 to 49999 us. Had the 60 ms callback counted
    // towards step 1, that would exceed 20000; towards step 2, it would give about 90000.
    EXPECT_LT(o.seen[0].blk_access_time, 20000u);
    EXPECT_GE(o.seen[1].blk_access_time, 30000u);
    EXPECT_LT(o.seen[1].blk_access_time, 50000u);
    EXPECT_LT(o.seen[2].blk_access_time, 20000u);
}

// A 0 in a step or call number means never, and in performs_total no limit. expected_steps
// includes the step that is refused or whose callback fails.
struct LoopCase {
    const char *name;
    uint64_t performs_total;
    bool interrupt_before;
    int fail_step, fail_value;
    int cb_fail_call, cb_fail_value;
    int cb_interrupt_call;
    int expected_result;
    int expected_steps;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LoopCase.
void PrintTo(const LoopCase &c, std::ostream *out) { *out << c.name; }

class LoopEndTest : public ActionTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(LoopEndTest, EndsAsScriptedAndSetsFinished)
{
    const LoopCase &c = GetParam();
    script.performs_total = c.performs_total;
    script.fail_step = c.fail_step;
    script.fail_value = c.fail_value;
    DP_ActionCtx *ctx = open_fake();
    ASSERT_NE(ctx, nullptr);
    Observer o;
    o.fail_call = c.cb_fail_call;
    o.fail_value = c.cb_fail_value;
    o.interrupt_call = c.cb_interrupt_call;
    // Set only now, as the flag lives in the context and a fresh one starts at 0.
    if (c.interrupt_before)
        ctx->interrupt.store(1);

    EXPECT_EQ(dp_action_perform_loop(ctx, observe, &o), c.expected_result);
    EXPECT_EQ(ctx->finished.load(), 1);
    EXPECT_EQ(script.performs, c.expected_steps);
    EXPECT_EQ(ctx->performs_executed, static_cast<uint64_t>(c.expected_steps));
    // One callback per step, the failed one included, seeing its own step;
    // the refused one fails with the refusal.
    ASSERT_EQ(o.seen.size(), static_cast<size_t>(c.expected_steps));
    for (int i = 0; i < c.expected_steps; ++i)
        EXPECT_EQ(o.seen[i].performs_executed, static_cast<uint64_t>(i + 1));
    // Steps count from 1, seen from 0. The refusal's own value shows up here, while the loop
    // returns 1.
    if (c.fail_step != 0) {
        EXPECT_EQ(o.seen[c.fail_step - 1].blk_access_errno, c.fail_value);
    }
}

// Where two endings meet, the order of precedence shows: a step refused with 5 whose callback
// returns 7 gives 1, and a callback that interrupts and returns 7 gives 7, not the 0 of a plain
// interrupt. Names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Ends, LoopEndTest,
    ::testing::Values(
        //        name                      total intr refuse val cbf cbv intr res steps
        LoopCase{"LimitReached",               4, false, 0, 0, 0, 0, 0, 0, 4},
        LoopCase{"InterruptBeforeStart",      10, true, 0, 0, 0, 0, 0, 0, 0},
        LoopCase{"NoLimitUntilInterrupt",      0, false, 0, 0, 0, 0, 6, 0, 6},
        LoopCase{"InterruptOnTheLastAllowed",  3, false, 0, 0, 0, 0, 3, 0, 3},
        LoopCase{"EngineRefusesTheThird",      0, false, 3, 5, 0, 0, 0, 1, 3},
        LoopCase{"EngineRefusesTheLast",       3, false, 3, 5, 0, 0, 0, 1, 3},
        LoopCase{"CallbackFailsOnTheFirst",   10, false, 0, 0, 1, 7, 0, 7, 1},
        LoopCase{"EngineRefusalBeatsCallback",10, false, 2, 5, 2, 7, 0, 1, 2},
        LoopCase{"CallbackFailsAsItInterrupts",10, false, 0, 0, 2, 7, 2, 7, 2}),
    [](const ::testing::TestParamInfo<LoopCase> &info) { return std::string(info.param.name); });

// ------------------------------------------------ built-in actions, no device

class BuiltinOpenTest : public LibTest, public ::testing::WithParamInterface<const char *> {
protected:
    DP_Action *action() { return libtest::builtin_action(GetParam()); }
};

TEST_P(BuiltinOpenTest, CapacityZeroIsRefusedNamingTheDisk)
{
    // Refused before the device is opened: the path does not exist.
    OwnedDev dev("/nonexistent/vardo-empty-reader", 0);
    ASSERT_NE(action(), nullptr);
    // Starts non-null so that the null check below proves the failing open cleared it.
    DP_ActionCtx *ctx = reinterpret_cast<DP_ActionCtx *>(&script);
    EXPECT_EQ(dp_action_open(action(), dev.get(), &ctx), 1);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(logged_containing(DP_LOG_ERROR, "/nonexistent/vardo-empty-reader"), 1)
        << libtest::log_dump();
    // An open that was tried on this missing path would log a FATAL line, as the next test
    // expects.
    EXPECT_EQ(logged_containing(DP_LOG_FATAL, ""), 0) << libtest::log_dump();
}

TEST_P(BuiltinOpenTest, MissingDeviceIsFatalAndLeavesNothingBehind)
{
    OwnedDev dev("/nonexistent/vardo-no-disk", 1 << 20);
    ASSERT_NE(action(), nullptr);
    DP_ActionCtx *ctx = reinterpret_cast<DP_ActionCtx *>(&script);
    EXPECT_EQ(dp_action_open(action(), dev.get(), &ctx), 1);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(logged(DP_LOG_FATAL, "open /nonexistent/vardo-no-disk fail\n"))
        << libtest::log_dump();

    // Stops the log capture before measuring, as captured lines would count as heap growth; checks
    // of the log have to come before this.
    dp_log_set_callback(nullptr);
    libtest::Residue left = libtest::residue_of([&] {
        if (dp_action_open(action(), dev.get(), &ctx) != 1)
            ADD_FAILURE() << "opened on a repetition";
    });
    EXPECT_LT(left.heap_bytes, libtest::kHeapNoise);
    EXPECT_EQ(left.fds, 0);
}

INSTANTIATE_TEST_SUITE_P(Builtins, BuiltinOpenTest, ::testing::Values("readtest", "zerofill"));

TEST_F(LibTest, ReadtestOfAFileThatRefusesTheCacheFlushClosesIt)
{
    libtest::TempDir dir;
    std::string file = dir.write("not-a-disk", std::string(1 << 16, 'x'));
    // Tells a file system without direct I/O from the refusal under test, which comes only after a
    // successful open.
    int probe = ::open(file.c_str(), O_RDONLY | O_DIRECT | O_DSYNC | O_NOATIME);
    if (probe < 0)
        GTEST_SKIP() << "the file system under /tmp refuses direct I/O";
    ::close(probe);

    // Opens like a disk, but a regular file has no buffer cache to flush.
    OwnedDev dev(file, 1 << 16);
    DP_ActionCtx *ctx = reinterpret_cast<DP_ActionCtx *>(&script);
    ASSERT_EQ(dp_action_open(&dp_readtest, dev.get(), &ctx), 1);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(logged_containing(DP_LOG_ERROR, file), 1) << libtest::log_dump();
    EXPECT_EQ(logged_containing(DP_LOG_FATAL, ""), 0) << libtest::log_dump();

    dp_log_set_callback(nullptr);
    libtest::Residue left = libtest::residue_of([&] {
        if (dp_action_open(&dp_readtest, dev.get(), &ctx) != 1 || ctx != nullptr)
            ADD_FAILURE() << "opened on a repetition";
    });
    EXPECT_LT(left.heap_bytes, libtest::kHeapNoise);
    // The refusal comes with the file already open, so a path that forgot to close it would leave
    // descriptors behind.
    EXPECT_EQ(left.fds, 0);
}

}  // namespace
