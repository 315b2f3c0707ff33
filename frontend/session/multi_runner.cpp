// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/multi_runner.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/unique_fd.h"

namespace {

// The worker's lock over its record; false once the runner has taken the
// record over, and nothing may be changed then.
class RecordHold {
public:
    explicit RecordHold(RecordShare &share) : hold_(share.lock), taken_over_(share.taken_over) {}
    bool usable() const { return !taken_over_; }

private:
    std::lock_guard<std::mutex> hold_;
    bool taken_over_;
};

// Called on the worker after every block, failed ones too. Non-zero stops
// the disk's loop.
int record_the_block(DP_ActionCtx *ctx, void *priv)
{
    auto *run = static_cast<DiskRun *>(priv);
    const uint64_t block = ctx->blk_index - 1;
    if (run->record != nullptr) {
        RecordHold hold(*run->share);
        if (!hold.usable())
            return 1;
        const bool stop =
            run->stop != nullptr && run->stop->take_block(*run->record, disk_probe_of(ctx), block, ctx->blk_access_time,
                                                          ctx->blk_flight_time, ctx->blk_access_errno);
        if (run->stop == nullptr)
            record_block(*run->record, block, ctx->blk_access_time, ctx->blk_flight_time, ctx->blk_access_errno);
        if (stop)
            return 1;
    }
    return run->block_done != nullptr ? run->block_done(ctx, run->block_priv) : 0;
}

int record_the_verified_block(DP_ActionCtx *ctx, void *priv)
{
    auto *run = static_cast<DiskRun *>(priv);
    const uint64_t block = ctx->blk_index - 1;
    RecordHold hold(*run->share);
    if (!hold.usable())
        return 1;
    record_verified_block(*run->record, block, ctx->blk_access_time, ctx->blk_access_errno, ctx->blk_mismatch_at,
                          ctx->blk_stamp_of);
    return run->stop != nullptr && run->stop->after_verified_block(*run->record, block) ? 1 : 0;
}

// The read-back check after the zero-fill, a pass of the same record; a
// read-back set up for auto reads at the depth the zero-fill's probe chose
// (the library refuses any other run). False once the record was taken over.
bool verify_zeros(DiskRun *run)
{
    DiskRecord &rec = *run->record;
    if (run->verify_ctx->queue_auto)
        (void)dp_action_set_queue_depth(run->verify_ctx,
                                        std::max(1, run->ctx->queue_depth.load(std::memory_order_relaxed)));
    {
        RecordHold hold(*run->share);
        if (!hold.usable())
            return false;
        rec.verify_queue_depth = std::max(1, run->verify_ctx->queue_depth.load(std::memory_order_relaxed));
        record_verify_start(rec);
        rec.progress_phase.store(RECORD_PHASE_READ_BACK);
    }
    (void)dp_action_perform_loop(run->verify_ctx, record_the_verified_block, run);
    RecordHold hold(*run->share);
    if (!hold.usable())
        return false;
    rec.verify_queue_depth = std::max(1, run->verify_ctx->queue_depth.load(std::memory_order_relaxed));
    record_verify_finish(rec, run->verify_ctx->interrupt.load(std::memory_order_relaxed) != 0 &&
                                  rec.verify_blocks_done < rec.blocks_total);
    return true;
}

// What follows a disk's test (reading SMART, writing reports) needs no
// real-time priority and must not hold a core from the other disks.
void leave_real_time_priority()
{
    sched_param normal{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
}

bool stop_asked(const DiskRun *run)
{
    return run->ctx->interrupt.load(std::memory_order_relaxed) != 0;
}

uint64_t blocks_written_of(const DiskRun &run)
{
    const DiskRecord &rec = *run.record;
    if (!run.ctx->write_cache)
        return rec.blocks_done;
    return std::max(rec.blocks_done,
                    rec.blocks_done_before + run.ctx->queue_blocks_answered.load(std::memory_order_relaxed));
}

// The record's pass from its start, under the worker's lock; false once
// taken over. The io is the run's own from the first checkpoint on: the
// queue was set before the worker started.
bool start_the_pass(DiskRun *run)
{
    RecordHold hold(*run->share);
    if (!hold.usable())
        return false;
    record_start(*run->record);
    run->record->io = record_io_of(*run->ctx);
    run->record->progress_phase.store(RECORD_PHASE_PASS);
    return true;
}

// The end of the test's own pass; false once taken over.
bool finish_the_pass(DiskRun *run, bool *stopped)
{
    RecordHold hold(*run->share);
    if (!hold.usable())
        return false;
    DiskRecord &rec = *run->record;
    if (run->stop != nullptr)
        run->stop->flush(rec);
    rec.io = record_io_of(*run->ctx);
    rec.blocks_written = blocks_written_of(*run);
    // A stop that came after the last block changed nothing.
    *stopped = stop_asked(run) && rec.blocks_done < rec.blocks_total;
    // The write pass's own time and figures; the check adds its findings.
    rec.verify = run->verify_ctx != nullptr;
    record_finish(rec, *stopped);
    if (run->verify_ctx != nullptr && (*stopped || !rec.stop_reason.empty()))
        rec.verify_interrupted = *stopped;
    return true;
}

// The loops are over: the record is the worker's alone again, kept as it
// is now for whoever writes a checkpoint or the outputs meanwhile. False
// when the runner took it over first.
bool end_the_loops(DiskRun *run)
{
    std::lock_guard<std::mutex> hold(run->share->lock);
    if (run->share->taken_over)
        return false;
    run->share->loops_over = true;
    if (run->record == nullptr)
        return true;
    run->record->progress_phase.store(RECORD_PHASE_OUTPUTS);
    try {
        run->share->at_loops_end.emplace(*run->record);
    } catch (const std::bad_alloc &) {
        // A second signal then waits for this worker's own outputs.
    }
    return true;
}

// False when the record was taken over meanwhile: the worker then leaves
// everything alone.
bool test_one_disk(DiskRun *run)
{
    if (run->record == nullptr) {
        if (!stop_asked(run))
            (void)dp_action_perform_loop(run->ctx, record_the_block, run);
        return end_the_loops(run);
    }
    if (!start_the_pass(run))
        return false;
    // A resumed test whose blocks were all written goes on with its
    // read-back only.
    const bool pass_left = run->record->blocks_done < run->record->blocks_total;
    if (!stop_asked(run) && pass_left)
        (void)dp_action_perform_loop(run->ctx, record_the_block, run);
    bool stopped = false;
    if (!finish_the_pass(run, &stopped))
        return false;
    if (run->verify_ctx != nullptr && !stopped && run->record->stop_reason.empty() && !verify_zeros(run))
        return false;
    return end_the_loops(run);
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

// What a disk's worker is given; its own, freed by it.
struct WorkerStart {
    std::unique_ptr<DiskRun> run;
    const MultiRunDiskDone *disk_done;
    WorkerCounts *counts;
};

// On the library's worker (dp_worker_start), which takes SIGCONT itself.
// `run` is the worker's own copy: a worker whose record was taken over may
// wake after the run has returned, and then touches nothing but its copy,
// its share and the library's run.
void worker(void *arg)
{
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart *>(arg));
    const std::unique_ptr<DiskRun> &run = start->run;
    const MultiRunDiskDone *disk_done = start->disk_done;
    WorkerCounts *counts = start->counts;
    run->share->worker_tid.store(gettid(), std::memory_order_relaxed);
    if (run->before != nullptr)
        run->before(*run, run->before_priv);
    dp_raise_thread_prio();
    // Its errno goes into the record with the run's io.
    (void)dp_action_apply_io_priority(run->ctx);
    if (!test_one_disk(run.get()))
        return;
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

double monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Whether the kernel holds the thread in an uninterruptible wait (state D
// in /proc): a process ends only once such a thread has returned.
bool thread_in_kernel_wait(pid_t tid)
{
    if (tid <= 0)
        return false;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        return false;
    char text[512];
    const ssize_t n = read(fd.get(), text, sizeof text - 1);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // "tid (comm) S ...": the command may hold spaces and parentheses.
    const char *close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'D';
}

// The record closed in its worker's place: interrupted, the pass or the
// read-back finished where it stands. The caller holds the share's lock.
void close_taken_record(DiskRun &run)
{
    DiskRecord &rec = *run.record;
    if (rec.progress_started_ns.load() == 0)
        record_start(rec);
    if (rec.verify_ran) {
        record_verify_finish(rec, true);
    } else {
        if (run.stop != nullptr)
            run.stop->flush(rec);
        rec.verify = run.verify_ctx != nullptr;
        record_finish(rec, true);
        if (rec.verify)
            rec.verify_interrupted = true;
    }
    rec.interrupted = true;
    rec.blocks_written = blocks_written_of(run);
}

// What a worker is doing when the runner must write its disk's record.
enum class Handover { written, waiting, taken };

// Takes the record of a disk whose loops have not ended over from its
// worker, or claims the outputs of one whose worker has not claimed them
// yet, and writes them through the hook; `waiting` while the worker writes
// them itself.
Handover hand_over(DiskRun &run, const MultiRunDiskDone &disk_done)
{
    if (run.share->outputs_done.load(std::memory_order_acquire))
        return Handover::written;
    RecordShare &share = *run.share;
    std::unique_lock<std::mutex> hold(share.lock);
    if (share.taken_over)
        return Handover::written;
    if (!share.loops_over) {
        uint64_t block = 0;
        int flush = 0;
        const uint64_t waited_us = disk_run_inflight_us(run, &block, &flush);
        share.taken_over = true;
        run.abandoned = true;
        if (run.record == nullptr)
            return Handover::taken;
        close_taken_record(run);
        hold.unlock();
        std::optional<InFlightBlock> left;
        if (waited_us != 0) {
            left = InFlightBlock{block, waited_us, flush != 0};
            if (flush == 0)
                record_note_wait(*run.record, block, waited_us);
            run.record->left_in_flight = left;
        }
        (void)record_share_claim_outputs(share, OUTPUTS_BY_RUNNER);
        disk_done.taken_over(run, *run.record, left ? &*left : nullptr,
                             thread_in_kernel_wait(share.worker_tid.load(std::memory_order_relaxed)),
                             disk_done.priv);
        share.outputs_done.store(true, std::memory_order_release);
        return Handover::taken;
    }
    // The worker drops its copy only once it has claimed the outputs
    // itself: a claim that succeeds here finds the copy still there.
    const bool kept = share.at_loops_end.has_value();
    hold.unlock();
    if (!kept || !record_share_claim_outputs(share, OUTPUTS_BY_RUNNER))
        return Handover::waiting;
    disk_done.taken_over(run, *share.at_loops_end, nullptr, false, disk_done.priv);
    share.outputs_done.store(true, std::memory_order_release);
    return Handover::written;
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

namespace {

// The waiting thread's side of a run: the disks it stopped, gave up on, or
// whose outputs it wrote itself.
class RunWait {
public:
    RunWait(std::vector<DiskRun> &runs, const MultiRunDiskDone &disk_done) : runs_(runs), disk_done_(disk_done) {}

    bool bounded() const { return disk_done_.taken_over != nullptr; }
    size_t abandoned() const { return abandoned_; }

    // After the first signal: the milliseconds until the stop has waited
    // long enough (0: now), or -1 when it waits for every block.
    int stop_wait_left_ms(double now_ms) const
    {
        if (!bounded() || stop_at_ms_ < 0)
            return -1;
        return static_cast<int>(std::max(0.0, stop_at_ms_ + STOP_WAIT_MS - now_ms));
    }

    void stop(double now_ms)
    {
        stop_at_ms_ = bounded() ? now_ms : -1;
        stop_every_disk(runs_);
    }

    // The disks whose loops have not ended, taken over, their records
    // written in their workers' place. Once: the others are in their hooks,
    // which are waited for.
    void give_up_waiting()
    {
        stop_at_ms_ = -1;
        for (DiskRun &run : runs_) {
            if (!run.started || run.abandoned)
                continue;
            std::unique_lock<std::mutex> hold(run.share->lock);
            const bool loops_over = run.share->loops_over;
            hold.unlock();
            if (!loops_over && hand_over(run, disk_done_) == Handover::taken)
                abandoned_ += 1;
        }
    }

    // Before the program ends by a second signal: every disk's record
    // written, by its worker or here, none cut in the middle.
    void write_every_record(int wake_fd)
    {
        for (;;) {
            bool waiting = false;
            for (DiskRun &run : runs_) {
                if (!run.started)
                    continue;
                const Handover h = hand_over(run, disk_done_);
                if (h == Handover::taken)
                    abandoned_ += 1;
                waiting = waiting || h == Handover::waiting;
            }
            if (!waiting)
                return;
            pollfd fd = {wake_fd, POLLIN, 0};
            (void)poll(&fd, 1, 100);
            if (fd.revents & POLLIN)
                drain(wake_fd);
        }
    }

private:
    std::vector<DiskRun> &runs_;
    const MultiRunDiskDone &disk_done_;
    double stop_at_ms_ = -1;
    size_t abandoned_ = 0;
};

}  // namespace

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
    std::vector<pthread_t> workers;
    std::vector<DiskRun *> worker_runs;
    workers.reserve(runs.size());
    worker_runs.reserve(runs.size());
    for (DiskRun &run : runs) {
        if (!run.share)
            run.share = std::make_shared<RecordShare>();
        // The disk stays untested (started is false) when its worker cannot
        // start; the others run.
        auto *start = new (std::nothrow) WorkerStart{nullptr, &disk_done, &counts};
        if (start != nullptr)
            start->run.reset(new (std::nothrow) DiskRun(run));
        if (start == nullptr || start->run == nullptr) {
            delete start;
            run.start_error = ENOMEM;
            continue;
        }
        pthread_t thread{};
        if (const int err = dp_worker_start(worker, start, &thread); err != 0) {
            delete start;
            run.start_error = err;
            continue;
        }
        workers.push_back(thread);
        worker_runs.push_back(&run);
        run.started = true;
    }
    const size_t started = workers.size();
    RunWait wait(runs, disk_done);
    const auto all = [&](const std::atomic<size_t> &count) {
        return count.load(std::memory_order_acquire) + wait.abandoned() >= started;
    };

    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {done.get(), POLLIN, 0}};
    // The second signal ends the program once the blocks in flight are
    // done (their lines, their records); without a taken_over hook a signal
    // never waits for the hooks.
    int second_signal = 0;
    while (!all(counts.done)) {
        if (second_signal != 0 && wait.bounded()) {
            wait.write_every_record(done.get());
            end_by_signal(second_signal, &set);
        }
        if (second_signal != 0 && all(counts.loops_ended))
            end_by_signal(second_signal, &set);
        int timeout_ms = progress.show != nullptr ? progress.interval_ms : -1;
        const int stop_left_ms = wait.stop_wait_left_ms(monotonic_ms());
        if (stop_left_ms >= 0)
            timeout_ms = timeout_ms < 0 ? stop_left_ms : std::min(timeout_ms, stop_left_ms);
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
                    wait.stop(monotonic_ms());
                } else if (second_signal == 0) {
                    second_signal = signo;
                    continue;
                }
            }
        }
        if (wait.stop_wait_left_ms(monotonic_ms()) == 0)
            wait.give_up_waiting();
        if (progress.show != nullptr && !all(counts.done))
            progress.show(runs, false, progress.priv);
    }
    for (size_t i = 0; i < workers.size(); ++i) {
        // A worker given up on may wait in the kernel for as long as the
        // disk does not answer; it holds nothing of the run's.
        if (worker_runs[i]->abandoned)
            pthread_detach(workers[i]);
        else
            pthread_join(workers[i], nullptr);
    }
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
