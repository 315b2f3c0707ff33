// The shared runner on its own, with an instant action: a termination signal
// that arrives as a run ends by itself must not end the process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdarg>

#include "libdiskprobe.h"
#include "runner.h"

namespace {

pthread_t waiting_thread;

int instant_open(DP_ActionCtx *ctx)
{
    ctx->blk_size = 1;
    ctx->blks_total = ctx->performs_total = 1;
    return 0;
}
int instant_perform(DP_ActionCtx *ctx)
{
    ctx->blk_index += 1;
    return 0;
}
int instant_close(DP_ActionCtx *) { return 0; }

DP_Action instant = {"instant-one-block", 0, instant_open, instant_perform, instant_close, nullptr};

// The user's Ctrl+C lands during the last block: depending on the moment,
// the runner's wait takes it, or the run has already finished when the
// runner looks.
int ctrl_c_on_last_block(DP_ActionCtx *, void *)
{
    pthread_kill(waiting_thread, SIGINT);
    return 0;
}

void say_nothing(const char *, ...) {}
void no_open_failure(DP_Dev *) { ADD_FAILURE() << "the instant action cannot fail to open"; }
const RunnerHooks hooks = {say_nothing, no_open_failure};

TEST(Runner, CtrlCAsTheRunEndsNeverEndsTheProcess)
{
    ASSERT_EQ(dp_init(), 0);
    dp_action_register(&instant);
    DP_Dev dev{};
    int taken_by_the_wait = 0;
    // Without the final look for a pending signal, any of these runs that
    // finished before the runner's first wait would kill the test.
    for (int run = 0; run < 10000; ++run) {
        waiting_thread = pthread_self();
        int interrupted = -1;
        ASSERT_EQ(runner_run(&hooks, &dev, "instant-one-block", ctrl_c_on_last_block, nullptr,
                             &interrupted),
                  0);
        ASSERT_TRUE(interrupted == 0 || interrupted == 1);
        taken_by_the_wait += interrupted;
        sigset_t pending;
        sigpending(&pending);
        ASSERT_FALSE(sigismember(&pending, SIGINT)) << "run " << run;
    }
    RecordProperty("taken_by_the_wait", taken_by_the_wait);
    dp_finish();
}

}  // namespace
