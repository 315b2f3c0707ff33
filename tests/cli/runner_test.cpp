// SPDX-License-Identifier: GPL-2.0-or-later
// The runner of several disks with one run on no disk, with an instant
// action, as the prompts' session drives it: a termination signal
// that arrives as a run ends by itself must not end the process, a worker
// that cannot be started leaves the termination signals as they were, and
// the end of a run wakes the runner at once, leaving no signal behind.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "blkio.h"
#include "fake_engine.h"
#include "libdiskprobe.h"
#include "session/dp_handles.h"
#include "session/multi_runner.h"
#include "context.h"

namespace {

pthread_t waiting_thread;

// One block, answered at once by the fake engine.
int instant_open(DP_ActionCtx *ctx)
{
    libtest::fake_answer = nullptr;
    return libtest::fake_run_open(ctx, 1, 4096);
}
int instant_close(DP_ActionCtx *ctx) { return libtest::fake_run_close(ctx); }

DP_Action instant = {.name = "instant-one-block", .priv_data_size = sizeof(blkio_priv), .open = instant_open,
                     .close = instant_close, .queues = true};

// The user's Ctrl+C lands during the last block: depending on the moment,
// the runner's wait takes it, or the run has already finished when the
// runner looks.
int ctrl_c_on_last_block(DP_ActionCtx *, void *)
{
    pthread_kill(waiting_thread, SIGINT);
    return 0;
}

struct AloneRun {
    int result = 1;        // 0: the run ran (to its end or interrupted); 1: not started
    int interrupted = -1;  // whether a signal ended it
    int start_error = 0;   // why its worker could not be started
};

// The action on dev, alone, through the runner of several disks.
AloneRun run_alone(DP_Dev *dev, DP_Action *action, DP_ProgressCb cb)
{
    AloneRun alone;
    const ActionHandle ctx = action_open(action, dev);
    if (!ctx) {
        ADD_FAILURE() << "the instant action cannot fail to open";
        return alone;
    }
    std::vector<DiskRun> runs = {{ctx.get(), nullptr}};
    runs[0].block_done = cb;
    const MultiRunResult result = multi_runner_run(runs, MultiRunProgress{});
    alone.interrupted = result.interrupted ? 1 : 0;
    alone.start_error = runs[0].start_error;
    alone.result = result.setup_failed || !runs[0].started ? 1 : 0;
    return alone;
}

TEST(Runner, CtrlCAsTheRunEndsNeverEndsTheProcess)
{
    ASSERT_EQ(dp_init(), 0);
    DP_Dev dev{};
    int taken_by_the_wait = 0;
    // Without the final look for a pending signal, any of these runs that
    // finished before the runner's first wait would kill the test.
    for (int run = 0; run < 10000; ++run) {
        waiting_thread = pthread_self();
        const AloneRun alone = run_alone(&dev, &instant, ctrl_c_on_last_block);
        ASSERT_EQ(alone.result, 0);
        const int interrupted = alone.interrupted;
        ASSERT_TRUE(interrupted == 0 || interrupted == 1);
        taken_by_the_wait += interrupted;
        sigset_t pending;
        sigpending(&pending);
        ASSERT_FALSE(sigismember(&pending, SIGINT)) << "run " << run;
    }
    RecordProperty("taken_by_the_wait", taken_by_the_wait);
    dp_finish();
}

int ctrl_c_to_self(DP_ActionCtx *, void *)
{
    pthread_kill(waiting_thread, SIGINT);
    return 0;
}

// On one CPU a worker started at the highest FIFO priority runs its one
// block, queues the Ctrl+C and finishes before the waiting thread (lowest
// FIFO priority) is back from starting it: the signal is pending when the
// runner first looks, with the run already over. In a child, so that the
// pinning, the priorities and a death stay there.
[[noreturn]] void signal_pending_when_the_runner_looks()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        std::_Exit(10);
    if (dp_init() != 0)
        std::_Exit(11);
    sched_param lowest{};
    lowest.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO, &lowest) != 0)
        std::_Exit(12);
    pthread_attr_t highest;
    sched_param top{};
    top.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (pthread_attr_init(&highest) != 0 ||
        pthread_attr_setinheritsched(&highest, PTHREAD_EXPLICIT_SCHED) != 0 ||
        pthread_attr_setschedpolicy(&highest, SCHED_FIFO) != 0 ||
        pthread_attr_setschedparam(&highest, &top) != 0 || pthread_setattr_default_np(&highest) != 0)
        std::_Exit(12);
    DP_Dev dev{};
    waiting_thread = pthread_self();
    const AloneRun alone = run_alone(&dev, &instant, ctrl_c_to_self);
    if (alone.result != 0)
        std::_Exit(13);
    if (alone.interrupted != 0)
        std::_Exit(14);  // the wait took it: not the case this checks
    sigset_t pending;
    sigpending(&pending);
    std::_Exit(sigismember(&pending, SIGINT) ? 15 : 0);
}

TEST(Runner, CtrlCPendingAfterTheRunEndedByItselfIsTakenAndTheProcessLives)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs real-time scheduling (root)";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        signal_pending_when_the_runner_looks();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10-12: setup; 13: run failed; 14: the wait took the signal; 15: still pending";
}

int never_called(DP_ActionCtx *, void *)
{
    ADD_FAILURE() << "no worker should run";
    return 1;
}

// A worker thread that cannot be started (here: a default stack no mapping
// can hold): the run is refused and Ctrl+C at the menu ends the program
// again, instead of staying blocked until the next test.
TEST(Runner, WorkerThatCannotStartLeavesTheTerminationSignalsUnblocked)
{
    ASSERT_EQ(dp_init(), 0);
    pthread_attr_t huge_stack, saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_attr_init(&huge_stack), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge_stack, size_t{1} << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge_stack), 0);
    DP_Dev dev{};
    const AloneRun alone = run_alone(&dev, &instant, never_called);
    ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&huge_stack);
    pthread_attr_destroy(&saved);
    EXPECT_EQ(alone.result, 1);
    // What the prompts then say after their documented line.
    EXPECT_NE(alone.start_error, 0);
    sigset_t blocked;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCONT})
        EXPECT_FALSE(sigismember(&blocked, sig)) << "signal " << sig << " left blocked";
    dp_finish();
}

// 16 blocks of 2 ms each: the run's own time is about 32 ms.
int two_ms_open(DP_ActionCtx *ctx)
{
    libtest::fake_answer = [](uint64_t, size_t bytes) {
        const timespec two_ms = {0, 2000000};
        nanosleep(&two_ms, nullptr);
        return libtest::FakeAnswer{static_cast<long>(bytes)};
    };
    return libtest::fake_run_open(ctx, 16, 4096);
}
DP_Action two_ms_blocks = {.name = "two-ms-blocks", .priv_data_size = sizeof(blkio_priv), .open = two_ms_open,
                           .close = instant_close, .queues = true};

int keep_going(DP_ActionCtx *, void *) { return 0; }
int ctrl_c_on_block_4(DP_ActionCtx *ctx, void *)
{
    if (ctx->blk_index == 4)
        pthread_kill(waiting_thread, SIGINT);
    return 0;
}
int stop_on_block_4(DP_ActionCtx *ctx, void *) { return ctx->blk_index == 4; }

// A run that ends by itself (its last block, or its callback stopping it)
// or is interrupted must bring the caller back at once, not after a
// polling interval, and leave no signal pending or blocked: neither the
// termination signals nor SIGCONT (taken by the worker while it runs), nor
// a real-time signal (a pending one would end the program once unblocked).
TEST(Runner, EndOfTheRunWakesTheRunnerAtOnceAndLeavesNoSignalBehind)
{
    ASSERT_EQ(dp_init(), 0);
    struct Case {
        const char *what;
        DP_ProgressCb cb;
        int interrupted;
    };
    const Case cases[] = {
        {"ends after its last block", keep_going, 0},
        {"the callback stops it", stop_on_block_4, 0},
        {"Ctrl+C during the run", ctrl_c_on_block_4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DP_Dev dev{};
        waiting_thread = pthread_self();
        const auto t0 = std::chrono::steady_clock::now();
        const AloneRun alone = run_alone(&dev, &two_ms_blocks, c.cb);
        ASSERT_EQ(alone.result, 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(alone.interrupted, c.interrupted);
        // A one-second slice would show; the run itself takes about 32 ms.
        EXPECT_LT(seconds, 0.5);
        sigset_t pending, blocked;
        ASSERT_EQ(sigpending(&pending), 0);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
        for (int sig : {SIGRTMIN, SIGINT, SIGCONT}) {
            EXPECT_FALSE(sigismember(&pending, sig)) << "signal " << sig << " left pending";
            EXPECT_FALSE(sigismember(&blocked, sig)) << "signal " << sig << " left blocked";
        }
    }
    dp_finish();
}

}  // namespace
