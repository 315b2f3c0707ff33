// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/multi_runner.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "unique_fd.h"

namespace {

// Called on the worker after every block, failed ones too. Non-zero stops
// the disk's loop.
int record_the_block(DP_ActionCtx *ctx, void *priv)
{
    auto *run = static_cast<DiskRun *>(priv);
    const uint64_t block = ctx->blk_index - 1;
    if (run->record != nullptr) {
        const bool stop =
            run->stop != nullptr && run->stop->take_block(*run->record, disk_probe_of(ctx), block, ctx->blk_access_time,
                                                          ctx->blk_flight_time, ctx->blk_access_errno);
        if (run->stop == nullptr)
            record_block(*run->record, block, ctx->blk_access_time, ctx->blk_flight_time, ctx->blk_access_errno);
        if (run->live != nullptr)
            live_record_publish(*run->live, *run->record);
        if (stop)
            return 1;
    }
    return run->block_done != nullptr ? run->block_done(ctx, run->block_priv) : 0;
}

int record_the_verified_block(DP_ActionCtx *ctx, void *priv)
{
    auto *run = static_cast<DiskRun *>(priv);
    const uint64_t block = ctx->blk_index - 1;
    record_verified_block(*run->record, block, ctx->blk_access_time, ctx->blk_access_errno, ctx->blk_mismatch_at,
                          ctx->blk_stamp_of);
    return run->stop != nullptr && run->stop->after_verified_block(*run->record, block) ? 1 : 0;
}

// The read-back check after the zero-fill, a pass of the same record; a
// read-back set up for auto reads at the depth the zero-fill's probe chose
// (the library refuses any other run).
void verify_zeros(DiskRun *run)
{
    DiskRecord &rec = *run->record;
    if (run->verify_ctx->queue_auto)
        (void)dp_action_set_queue_depth(run->verify_ctx, run->ctx->queue_depth.load(std::memory_order_relaxed));
    record_verify_start(rec);
    (void)dp_action_perform_loop(run->verify_ctx, record_the_verified_block, run);
    rec.verify_queue_depth = std::max(1, run->verify_ctx->queue_depth.load(std::memory_order_relaxed));
    record_verify_finish(rec, run->verify_ctx->interrupt.load(std::memory_order_relaxed) != 0 &&
                                  rec.verify_blocks_done < rec.blocks_total);
}

// What follows a disk's test (reading SMART, writing reports) needs no
// real-time priority and must not hold a core from the other disks.
void leave_real_time_priority()
{
    sched_param normal{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
}

// The worker takes SIGCONT itself (the caller blocks it), so that the
// library counts a continue before it times the block the stop fell in.
void take_continues_here()
{
    sigset_t sigcont;
    sigemptyset(&sigcont);
    sigaddset(&sigcont, SIGCONT);
    pthread_sigmask(SIG_UNBLOCK, &sigcont, nullptr);
}

bool stop_asked(const DiskRun *run)
{
    return run->ctx->interrupt.load(std::memory_order_relaxed) != 0;
}

void test_one_disk(DiskRun *run)
{
    if (run->record == nullptr) {
        if (!stop_asked(run))
            (void)dp_action_perform_loop(run->ctx, record_the_block, run);
        return;
    }
    record_start(*run->record);
    if (run->live != nullptr)
        live_record_publish(*run->live, *run->record, true);
    if (!stop_asked(run))
        (void)dp_action_perform_loop(run->ctx, record_the_block, run);
    if (run->stop != nullptr)
        run->stop->flush(*run->record);
    run->record->io = record_io_of(*run->ctx);
    // A stop that came after the last block changed nothing.
    const bool stopped = stop_asked(run) && run->record->blocks_done < run->record->blocks_total;
    // The write pass's own time and figures; the check adds its findings.
    run->record->verify = run->verify_ctx != nullptr;
    record_finish(*run->record, stopped);
    if (run->verify_ctx != nullptr) {
        if (stopped || !run->record->stop_reason.empty())
            run->record->verify_interrupted = stopped;
        else
            verify_zeros(run);
    }
}

// How far the workers are, counted by the workers, read by the waiting
// thread after each wake-up through the eventfd.
struct WorkerCounts {
    std::atomic<size_t> loops_ended{0};  // the block loops (and read-back checks) over
    std::atomic<size_t> done{0};         // their hooks too
    int wake_fd = -1;
};

void wake(const WorkerCounts &counts)
{
    const uint64_t one = 1;
    // The counts are what the waiting thread goes by; a lost wake-up only
    // delays it until its next look.
    (void)!write(counts.wake_fd, &one, sizeof one);
}

void worker(DiskRun *run, const MultiRunDiskDone *disk_done, WorkerCounts *counts)
{
    take_continues_here();
    if (run->before != nullptr)
        run->before(*run, run->before_priv);
    dp_raise_thread_prio();
    test_one_disk(run);
    counts->loops_ended.fetch_add(1, std::memory_order_release);
    wake(*counts);
    if (disk_done->call != nullptr) {
        leave_real_time_priority();
        disk_done->call(*run, disk_done->priv);
    }
    counts->done.fetch_add(1, std::memory_order_release);
    wake(*counts);
}

void stop_every_disk(std::vector<DiskRun> &runs)
{
    // Takes effect after each disk's block in progress and its callback.
    for (DiskRun &run : runs) {
        run.ctx->interrupt.store(1, std::memory_order_relaxed);
        if (run.verify_ctx != nullptr)
            run.verify_ctx->interrupt.store(1, std::memory_order_relaxed);
    }
}

// The second signal ends the program as that signal, through the program's
// own handler when it has one (the full-screen program restores the
// terminal in it), by the default action otherwise.
[[noreturn]] void end_by_signal(int signo, const sigset_t *set)
{
    pthread_sigmask(SIG_UNBLOCK, set, nullptr);
    raise(signo);
    signal(signo, SIG_DFL);
    raise(signo);
    _exit(128 + signo);
}

// The number of the termination signal taken from fd, or 0 when none is
// pending.
int take_signal(int fd)
{
    signalfd_siginfo info{};
    if (read(fd, &info, sizeof info) != sizeof info)
        return 0;
    return static_cast<int>(info.ssi_signo);
}

void drain(int fd)
{
    char buffer[sizeof(signalfd_siginfo) * 4];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

// The signals blocked on the waiting thread during the runs.
sigset_t blocked_during_runs()
{
    sigset_t set = runner_termination_set();
    sigaddset(&set, SIGCONT);
    return set;
}

MultiRunResult setup_failure(const char *call, int err)
{
    MultiRunResult result;
    result.setup_failed = true;
    result.setup_call = call;
    result.setup_errno = err;
    return result;
}

}  // namespace

uint64_t disk_run_inflight_us(const DiskRun &run, uint64_t *block, int *flush)
{
    // Acquire: pairs with record_verify_start's release, after which the
    // worker's loop is the read-back's.
    const bool verifying = run.verify_ctx != nullptr && run.record != nullptr &&
                           run.record->progress_verifying.load(std::memory_order_acquire) != 0;
    const DP_ActionCtx *ctx = verifying ? run.verify_ctx : run.ctx;
    if (ctx->finished.load(std::memory_order_acquire))
        return 0;
    return dp_action_inflight_us(ctx, block, flush);
}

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

MultiRunResult multi_runner_run(std::vector<DiskRun> &runs, const MultiRunProgress &progress,
                                const MultiRunDiskDone &disk_done)
{
    // Blocked before any worker starts, so that every worker inherits the
    // mask and the signals come only to the signalfd.
    const sigset_t set = runner_termination_set();
    const sigset_t blocked = blocked_during_runs();
    sigset_t saved;
    if (const int err = pthread_sigmask(SIG_BLOCK, &blocked, &saved); err != 0)
        return setup_failure("pthread_sigmask", err);
    UniqueFd signals(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    const int signals_errno = errno;
    UniqueFd done(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    const int done_errno = errno;
    if (signals.get() < 0 || done.get() < 0) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return signals.get() < 0 ? setup_failure("signalfd", signals_errno)
                                 : setup_failure("eventfd", done_errno);
    }

    MultiRunResult result;
    WorkerCounts counts;
    counts.wake_fd = done.get();
    std::vector<std::thread> workers;
    workers.reserve(runs.size());
    for (DiskRun &run : runs) {
        try {
            workers.emplace_back(worker, &run, &disk_done, &counts);
            run.started = true;
        } catch (const std::system_error &e) {
            // The disk stays untested (started is false); the others run.
            run.start_error = e.code().value();
        }
    }
    const size_t started = workers.size();
    const auto all = [started](const std::atomic<size_t> &count) {
        return count.load(std::memory_order_acquire) == started;
    };

    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {done.get(), POLLIN, 0}};
    const int timeout_ms = progress.show != nullptr ? progress.interval_ms : -1;
    // The second signal ends the program once the blocks in flight are
    // done (their lines, their records); a signal never waits for the hooks.
    int second_signal = 0;
    while (!all(counts.done)) {
        if (second_signal != 0 && all(counts.loops_ended))
            end_by_signal(second_signal, &set);
        const int n = poll(fds, 2, timeout_ms);
        if (n < 0 && errno != EINTR)
            break;  // cannot happen with valid descriptors; the join still waits
        if (fds[1].revents & POLLIN)
            drain(done.get());
        // Looked at before the signal: a signal that came with the end of
        // the last disk stops nothing.
        if (all(counts.done))
            break;
        if (fds[0].revents & POLLIN) {
            if (const int signo = take_signal(signals.get()); signo != 0) {
                if (!result.interrupted) {
                    result.interrupted = true;
                    stop_every_disk(runs);
                } else if (second_signal == 0) {
                    second_signal = signo;
                }
            }
        }
        if (progress.show != nullptr && !all(counts.done))
            progress.show(runs, false, progress.priv);
    }
    for (std::thread &w : workers)
        w.join();
    if (second_signal == 0 && result.interrupted)
        second_signal = take_signal(signals.get());  // came during the join
    if (second_signal != 0)
        end_by_signal(second_signal, &set);
    drain(signals.get());
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (progress.show != nullptr)
        progress.show(runs, true, progress.priv);
    return result;
}
