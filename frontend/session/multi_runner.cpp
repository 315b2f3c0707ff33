// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/multi_runner.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <memory>
#include <thread>

#include "session/runner.h"
#include "unique_fd.h"

namespace {

// Called on the worker after every block, failed ones too.
// Non-zero stops the disk's loop.
int record_the_block(DP_ActionCtx *ctx, void *priv)
{
    DiskRun &run = *static_cast<DiskRun *>(priv);
    const uint64_t block = ctx->blk_index - 1;
    record_block(*run.record, block, ctx->blk_access_time, ctx->blk_access_errno);
    if (run.live != nullptr)
        live_record_publish(*run.live, *run.record);
    if (run.stop != nullptr &&
        run.stop->after_block(*run.record, disk_probe_of(ctx), block, ctx->blk_access_errno))
        return 1;
    return 0;
}

int record_the_verified_block(DP_ActionCtx *ctx, void *priv)
{
    record_verified_block(*static_cast<DiskRecord *>(priv), ctx->blk_index - 1, ctx->blk_access_time,
                          ctx->blk_access_errno, ctx->blk_mismatch_at, ctx->blk_stamp_of);
    return 0;
}

// The read-back check after the zero-fill, a pass of the same record.
void verify_zeros(DiskRun *run)
{
    DiskRecord &rec = *run->record;
    record_verify_start(rec);
    (void)dp_action_perform_loop(run->verify_ctx, record_the_verified_block, run->record);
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

void worker(DiskRun *run, const MultiRunDiskDone *disk_done, std::atomic<size_t> *workers_done,
            int done_fd)
{
    if (run->before != nullptr)
        run->before(*run, run->before_priv);
    dp_raise_thread_prio();
    record_start(*run->record);
    if (run->live != nullptr)
        live_record_publish(*run->live, *run->record, true);
    if (run->ctx->interrupt.load(std::memory_order_relaxed) == 0)
        (void)dp_action_perform_loop(run->ctx, record_the_block, run);
    run->record->io = record_io_of(*run->ctx);
    // A stop that came after the last block changed nothing.
    bool stopped = run->ctx->interrupt.load(std::memory_order_relaxed) != 0 &&
                   run->record->blocks_done < run->record->blocks_total;
    // The write pass's own time and figures; the check adds its findings.
    run->record->verify = run->verify_ctx != nullptr;
    record_finish(*run->record, stopped);
    if (run->verify_ctx != nullptr) {
        if (stopped || !run->record->stop_reason.empty())
            run->record->verify_interrupted = stopped;
        else
            verify_zeros(run);
    }
    if (disk_done->call != nullptr) {
        leave_real_time_priority();
        disk_done->call(*run, disk_done->priv);
    }
    workers_done->fetch_add(1, std::memory_order_release);
    const uint64_t one = 1;
    // The count is what the waiting thread goes by; a lost wake-up only
    // delays it until its next look.
    (void)!write(done_fd, &one, sizeof one);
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

// The second signal gets its default effect: the program ends at once.
[[noreturn]] void end_by_signal(int signo, const sigset_t *set)
{
    signal(signo, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, set, nullptr);
    raise(signo);
    _exit(128 + signo);
}

void drain(int fd)
{
    char buffer[sizeof(signalfd_siginfo) * 4];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

MultiRunResult multi_runner_run(std::vector<DiskRun> &runs, const MultiRunProgress &progress,
                                const MultiRunDiskDone &disk_done)
{
    MultiRunResult result;
    // Blocked before any worker starts, so that every worker inherits the
    // mask and the signals come only to the signalfd.
    // A caller that blocked the set itself (to keep a signal that came
    // before the disks started for this wait) keeps it blocked afterwards.
    const sigset_t set = runner_termination_set();
    sigset_t caller_mask;
    if (pthread_sigmask(SIG_BLOCK, &set, &caller_mask) != 0) {
        result.setup_failed = true;
        return result;
    }
    UniqueFd signals(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    UniqueFd done(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (signals.get() < 0 || done.get() < 0) {
        pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
        result.setup_failed = true;
        return result;
    }

    std::atomic<size_t> workers_done{0};
    std::vector<std::thread> workers;
    workers.reserve(runs.size());
    for (DiskRun &run : runs) {
        try {
            workers.emplace_back(worker, &run, &disk_done, &workers_done, done.get());
            run.started = true;
        } catch (const std::system_error &) {
            // The disk stays untested (started is false); the others run.
        }
    }

    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {done.get(), POLLIN, 0}};
    const int timeout_ms = progress.show != nullptr ? progress.interval_ms : -1;
    // Until every worker has ended, its hook included, a signal can still
    // stop the disks (or, the second time, the program).
    while (workers_done.load(std::memory_order_acquire) < workers.size()) {
        const int n = poll(fds, 2, timeout_ms);
        if (n < 0 && errno != EINTR)
            break;  // cannot happen with valid descriptors; the join still waits
        if (fds[1].revents & POLLIN)
            drain(done.get());
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signals.get(), &info, sizeof info) == sizeof info) {
                if (result.interrupted)
                    end_by_signal(static_cast<int>(info.ssi_signo), &set);
                result.interrupted = true;
                stop_every_disk(runs);
            }
        }
        if (progress.show != nullptr && workers_done.load(std::memory_order_acquire) < workers.size())
            progress.show(runs, false, progress.priv);
    }
    for (std::thread &w : workers)
        w.join();
    // A signal that came as the runs ended by themselves asked to stop a
    // test, not to end the program.
    drain(signals.get());
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    if (progress.show != nullptr)
        progress.show(runs, true, progress.priv);
    return result;
}
