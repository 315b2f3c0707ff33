// SPDX-License-Identifier: GPL-2.0-or-later
// The block loop on the library's worker at its real-time priority, with
// the scripted action: the worker's priority, callback_priv on the worker,
// an interrupt from the waiting thread, and the refused priority raise.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "fake_action.h"
#include "lib_support.h"
#include "worker_loop.h"

using libtest::LibTest;
using libtest::OwnedDev;
using libtest::script;
using libtest::Script;

namespace {

// Runs the scripted action on the library's worker thread and observes it through a callback that
// fills a WorkerView after each block. The waiting thread polls the context's finished flag and
// then joins; the join is what makes the plain fields of the view and the script readable. The
// call count is atomic because the interrupt test polls it while the worker runs. The run without
// privileges happens in a death test's child, which reports its outcome by exit code.
struct WorkerView {
    pthread_t caller{};
    std::atomic<int> calls{0};
    // written on the worker, read after the join
    bool on_other_thread = true;
    int policy = -1, priority = -1;
    bool counts_ok = true;  // performs_executed matched the call number
};

int watch(DP_ActionCtx *ctx, void *callback_priv)
{
    auto *view = static_cast<WorkerView *>(callback_priv);
    // The flag is only ever narrowed, so one call on the wrong thread stays visible after later
    // good ones; counts_ok works the same way.
    view->on_other_thread = view->on_other_thread && !pthread_equal(pthread_self(), view->caller);
    sched_param param{};
    pthread_getschedparam(pthread_self(), &view->policy, &param);
    view->priority = param.sched_priority;
    // The loop counts a block before it reports it: at the first call calls is still 0 and
    // performs_executed must be 1.
    view->counts_ok = view->counts_ok && ctx->performs_executed ==
                                         static_cast<uint64_t>(view->calls.load() + 1);
    view->calls.fetch_add(1, std::memory_order_release);
    return 0;
}

bool wait_finished(DP_ActionCtx *ctx, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Relaxed order is enough, since the tests read the worker's results only after pthread_join.
    while (!ctx->finished.load(std::memory_order_relaxed)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        libtest::sleep_ms(1);
    }
    return true;
}

class LoopThreadTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        script = Script{};
    }
    // The fake action opened on dev_ and its loop started on the worker,
    // watched from this thread.
    void start_watched_worker(DP_ActionCtx **ctx, WorkerView *view, pthread_t *worker)
    {
        ASSERT_EQ(dp_action_open(&libtest::fake_action, dev_.get(), ctx), 0);
        view->caller = pthread_self();
        ASSERT_EQ(libtest::start_loop_on_worker(*ctx, watch, view, worker), 0);
    }

    OwnedDev dev_{"/dev/fake", 1 << 20};
};

TEST_F(LoopThreadTest, WorkerRunsToTheLimitAtTheHighestFifoPriority)
{
    script.performs_total = 5;
    DP_ActionCtx *ctx = nullptr;
    WorkerView view;
    pthread_t worker;
    // A failed ASSERT inside the helper returns only from the helper; without this wrapper the
    // test would go on with a null context and an unset thread handle.
    ASSERT_NO_FATAL_FAILURE(start_watched_worker(&ctx, &view, &worker));
    EXPECT_TRUE(wait_finished(ctx, std::chrono::seconds(10)));
    ASSERT_EQ(pthread_join(worker, nullptr), 0);

    EXPECT_EQ(view.calls.load(), 5);
    EXPECT_EQ(script.performs, 5);
    EXPECT_TRUE(view.on_other_thread);
    EXPECT_TRUE(view.counts_ok);
    // Only root is expected to get the raise; other users may be refused, which the library logs
    // as an error.
    if (geteuid() == 0) {
        EXPECT_EQ(view.policy, SCHED_FIFO);
        EXPECT_EQ(view.priority, sched_get_priority_max(SCHED_FIFO));
        EXPECT_TRUE(libtest::log_lines().empty()) << libtest::log_dump();
    }
    dp_action_close(ctx);
    EXPECT_EQ(script.closes, 1);
}

TEST_F(LoopThreadTest, InterruptFromTheWaitingThreadStopsAfterTheCurrentBlock)
{
    script.performs_total = 0;  // no limit: only the interrupt ends it
    // A negative step delays every block, so the endless run advances at about one block per 2 ms.
    script.slow_step = -1;
    script.slow_ms = 2;
    DP_ActionCtx *ctx = nullptr;
    WorkerView view;
    pthread_t worker;
    ASSERT_NO_FATAL_FAILURE(start_watched_worker(&ctx, &view, &worker));

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for three reported blocks before interrupting, so that the stop hits a loop already
    // under way; the deadline bounds the wait.
    while (view.calls.load(std::memory_order_acquire) < 3 &&
           std::chrono::steady_clock::now() < deadline)
        libtest::sleep_ms(1);
    ctx->interrupt.store(1, std::memory_order_relaxed);
    bool finished = wait_finished(ctx, std::chrono::seconds(10));
    ASSERT_EQ(pthread_join(worker, nullptr), 0);

    EXPECT_TRUE(finished);
    // More than three blocks may have run before the worker saw the flag, so only the lower bound
    // is fixed. The context stays readable after the join, until dp_action_close.
    EXPECT_GE(ctx->performs_executed, 3u);
    // Every block that was started was completed and reported.
    EXPECT_EQ(ctx->performs_executed, static_cast<uint64_t>(view.calls.load()));
    EXPECT_EQ(script.performs, view.calls.load());
    dp_action_close(ctx);
}

int count_only(DP_ActionCtx *, void *) { return 0; }

// Without privileges the worker stays at the inherited priority and says so.
void run_worker_without_privileges()
{
    libtest::drop_privileges_or_exit();
    dp_log_set_callback(dp_log_default_func);
    script = Script{};
    script.performs_total = 2;
    OwnedDev dev("/dev/fake", 1 << 20);
    DP_ActionCtx *ctx = nullptr;
    if (dp_action_open(&libtest::fake_action, dev.get(), &ctx) != 0)
        std::_Exit(13);
    pthread_t worker;
    if (libtest::start_loop_on_worker(ctx, count_only, nullptr, &worker) != 0)
        std::_Exit(14);
    pthread_join(worker, nullptr);
    bool ran = ctx->finished.load() == 1 && ctx->performs_executed == 2;
    dp_action_close(ctx);
    std::_Exit(ran ? 0 : 15);
}

TEST_F(LoopThreadTest, RefusedPriorityRaiseIsReportedAndTheRunGoesOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The 1 is EPERM: pthread_setschedparam returns the error number rather than setting errno.
    EXPECT_EXIT(run_worker_without_privileges(), ::testing::ExitedWithCode(0),
                "\\[ERROR\\] pthread_setschedparam fail, ret 1\n");
}

}  // namespace
