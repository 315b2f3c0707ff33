// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/runner.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include "disks/disk_lock.h"
#include "dp_assert.h"
#include "unique_fd.h"

namespace {

// What is blocked during a run: the termination set, the end signal, and
// SIGCONT: the worker unblocks SIGCONT and takes it itself, so that it
// learns of a stop before it times the block in flight.
sigset_t blocked_during_run(void)
{
    sigset_t blocked = runner_termination_set();
    sigaddset(&blocked, runner_end_signal());
    sigaddset(&blocked, SIGCONT);
    return blocked;
}

// Which signals one wait takes: a termination signal ends the wait, the end
// signal only makes it look again.
sigset_t waited_set(void)
{
    sigset_t waited = runner_termination_set();
    sigaddset(&waited, runner_end_signal());
    return waited;
}

// On the worker, after its loop. Thread-directed, so that it stays pending
// for the waiter (which blocks it) until its next wait; a real-time signal
// is queued, never lost.
void wake_the_waiter(DP_ActionCtx *, void *loop_ended_priv)
{
    auto *worker = static_cast<RunnerWorker *>(loop_ended_priv);
    pthread_kill(worker->waiter, runner_end_signal());
}

void take_pending(const sigset_t *set)
{
    const timespec no_wait = {0, 0};
    while (sigtimedwait(set, nullptr, &no_wait) > 0) {
    }
}

// By the device number of the disk's node, so that the lock is the disk's
// whatever path led to it. An action on no block device (the suite's own)
// has no disk to lock: its result holds nothing and no problem.
DiskLockResult take_disk_lock(const DP_Dev *dev)
{
    int err = 0;
    const std::optional<dev_t> rdev =
        dev->dev_path != nullptr ? block_device_number_at(dev->dev_path, &err) : std::nullopt;
    if (!rdev)
        return DiskLockResult();
    return disk_lock_take(*rdev);
}

bool run_finished(void *arg)
{
    return static_cast<DP_ActionCtx *>(arg)->finished.load(std::memory_order_acquire) != 0;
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

int runner_end_signal(void) { return SIGRTMIN; }

int runner_block_signals(void)
{
    const sigset_t blocked = blocked_during_run();
    return pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

int runner_start_worker(RunnerWorker *worker, DP_ActionCtx *ctx, DP_ProgressCb cb,
                        void *callback_priv)
{
    worker->waiter = pthread_self();
    ctx->loop_ended = wake_the_waiter;
    ctx->loop_ended_priv = worker;
    return dp_action_perform_loop_detached(ctx, cb, callback_priv, &worker->thread);
}

bool runner_wait_for_end_or_signal(const RunnerHooks *hooks, bool (*ended)(void *arg), void *arg)
{
    const sigset_t waited = waited_set();
    while (!ended(arg)) {
        const timespec one_second = {1, 0};
        const int sig = sigtimedwait(&waited, nullptr, &one_second);
        if (sig == runner_end_signal())
            continue;
        if (sig > 0)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            hooks->say("sigtimedwait fail, errno %d\n", errno);
    }
    return false;
}

int runner_unblock_signals(bool take_termination)
{
    if (take_termination) {
        const sigset_t termination = runner_termination_set();
        take_pending(&termination);
    }
    // An end signal left pending would end the process (the default action
    // of a real-time signal) once unblocked.
    sigset_t end;
    sigemptyset(&end);
    sigaddset(&end, runner_end_signal());
    take_pending(&end);
    const sigset_t blocked = blocked_during_run();
    return pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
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
    DiskLockResult lock = take_disk_lock(dev);
    if (!lock.problem.empty()) {
        if (hooks->lock_refused != nullptr)
            hooks->lock_refused(dev, lock.problem.c_str());
        else
            hooks->say("%s: not tested: %s\n", dev->dev_path, lock.problem.c_str());
        dp_action_close(ctx);
        return 1;
    }

    // Blocked before the worker starts, so that it inherits the mask and no
    // thread takes the default action of these signals during the run.
    int r = runner_block_signals();
    if (r != 0) {
        hooks->say("sigprocmask failed: %d\n", r);
        dp_action_close(ctx);
        return 1;
    }

    RunnerWorker worker;
    if (runner_start_worker(&worker, ctx, cb, callback_priv) != 0) {
        hooks->say("dp_action_perform_loop_detached fail\n");
        // No run to interrupt: Ctrl+C at the menu ends the program again.
        runner_unblock_signals(false);
        dp_action_close(ctx);
        return 1;
    }

    const bool signalled = runner_wait_for_end_or_signal(hooks, run_finished, ctx);
    if (signalled) {
        // Takes effect after the block in progress and its callback.
        ctx->interrupt.store(1, std::memory_order_relaxed);
        if (interrupted != nullptr)
            *interrupted = 1;
    }

    DP_ASSERT(pthread_join(worker.thread, nullptr) == 0);

    // After an interrupt, a second signal that came during the join is
    // still pending and takes its default effect here.
    r = runner_unblock_signals(!signalled);
    if (r != 0) {
        hooks->say("sigprocmask failed: %d\n", r);
        dp_action_close(ctx);
        return 1;
    }
    dp_action_close(ctx);
    return 0;
}
