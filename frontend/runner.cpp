#include "runner.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "dp_assert.h"

namespace {

// Waits for a termination signal until the run has finished. The signal, if
// any, is taken here and never reaches its default action.
bool wait_for_end_or_signal(const RunnerHooks *hooks, DP_ActionCtx *ctx, const sigset_t *set)
{
    while (!ctx->finished.load(std::memory_order_relaxed)) {
        const timespec one_second = {1, 0};
        if (sigtimedwait(set, nullptr, &one_second) > 0)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            hooks->say("sigtimedwait fail, errno %d\n", errno);
    }
    return false;
}

// A signal that came just as the run ended by itself, after the last wait,
// would otherwise take its default effect once the set is unblocked: the
// user asked to stop a test, not to end the program.
void take_signal_that_came_at_the_end(const sigset_t *set)
{
    const timespec no_wait = {0, 0};
    while (sigtimedwait(set, nullptr, &no_wait) > 0) {
    }
}

// The termination set, and SIGCONT: the worker unblocks SIGCONT and takes
// it itself, so that it learns of a stop before it times the block in flight.
sigset_t blocked_during_run(const sigset_t *termination)
{
    sigset_t blocked = *termination;
    sigaddset(&blocked, SIGCONT);
    return blocked;
}

}  // namespace

sigset_t runner_termination_set(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

int runner_run(const RunnerHooks *hooks, DP_Dev *dev, const char *action_name, DP_ProgressCb cb,
               void *callback_priv, int *interrupted)
{
    DP_Action *action = dp_find_action(action_name);
    DP_ASSERT(action != nullptr);  // only built-in names are asked for
    if (interrupted != nullptr)
        *interrupted = 0;

    DP_ActionCtx *ctx = nullptr;
    if (dp_action_open(action, dev, &ctx) != 0) {
        hooks->open_failed(dev);
        return 1;
    }

    // Blocked before the worker starts, so that it inherits the mask and no
    // thread takes the default action of these signals during the run.
    const sigset_t set = runner_termination_set();
    const sigset_t blocked = blocked_during_run(&set);
    int r = pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    if (r != 0) {
        hooks->say("sigprocmask failed: %d\n", r);
        dp_action_close(ctx);
        return 1;
    }

    pthread_t worker;
    if (dp_action_perform_loop_detached(ctx, cb, callback_priv, &worker) != 0) {
        hooks->say("dp_action_perform_loop_detached fail\n");
        // No run to interrupt: Ctrl+C at the menu ends the program again.
        pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
        dp_action_close(ctx);
        return 1;
    }

    if (wait_for_end_or_signal(hooks, ctx, &set)) {
        // Takes effect after the block in progress and its callback.
        ctx->interrupt.store(1, std::memory_order_relaxed);
        if (interrupted != nullptr)
            *interrupted = 1;
    } else {
        take_signal_that_came_at_the_end(&set);
    }

    DP_ASSERT(pthread_join(worker, nullptr) == 0);

    // A second signal that came during the join is still pending and takes
    // its default effect here.
    r = pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    if (r != 0) {
        hooks->say("sigprocmask failed: %d\n", r);
        dp_action_close(ctx);
        return 1;
    }
    dp_action_close(ctx);
    return 0;
}
