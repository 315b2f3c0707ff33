// SPDX-License-Identifier: GPL-2.0-or-later
// The block loop of every run of a surface test ("readtest", "zerofill",
// "zeroverify"), at any depth: up to a depth of blocks in flight on an
// engine (io_engine.h), the results handed to the callback one by one in
// disk order (a window of 2 x depth slots holds those that complete before
// an earlier one). A run without a queue has one block in flight on the
// synchronous engine, which transfers it in its submit: the block's time is
// then its transfer alone. The loop reads an action only through its fields
// (writes, fill, check). Runs on the loop's thread, which owns everything
// here.
//
// Blocks go to the kernel at most two to a call (io_uring_enter): the
// kernel plugs the requests of a call that submits more than two, and the
// block layer merges neighbouring requests in a plug into one (four blocks
// of a call at depth 4, one request of 256 KiB), whose time and error the
// device then gives to all of them. Each block is so a request of its own.
//
// A block's time is its service time: from the later of its submission and
// the last completion, while it was in flight, of a block submitted before
// it. A device that serves in order works on a block only once those ahead
// of it are done, so the blocks queued behind a slow one do not take its
// time; one that serves several at once completes those ahead of a slow
// block soon after its submission, and the slow block keeps nearly all of
// its own. Its time from submission to completion, waits included, goes
// beside it (blk_flight_time).
//
// auto probes the first blocks of the range at DP_QUEUE_PROBE_DEPTHS, each
// step at least PROBE_MIN_BLOCKS blocks and PROBE_MIN_US long and drained
// before the next, and keeps the smallest depth within 5 % of the fastest
// step: a deeper queue reaches no more of the device and adds to every
// block's time the wait behind the others. The probe's blocks are the test's
// own, recorded like every other.
//
// A block that fails while others are in flight is tried again alone, once
// nothing else is in flight: the lone answer's time is its time (its time in
// company holds the others' work), and it stays failing as it would at depth
// 1, with the lone answer's error, or its first one when it read or wrote
// well alone (a transient error is still an error of the disk). At depth 1
// the first answer stands.
//
// auto's probe step that a stop of the process fell into (a continue came
// during it) is measured again at the same depth: its rate would hold the
// stop.
//
// Write cache: every block's result waits until the flush that covers it,
// so that a failed flush fails its blocks before anything sees them.
//
// A gate (dp_action_set_gate) is asked before each new block; while it
// holds a block back, the loop still reaps the blocks in flight, waiting for
// them at most until the gate's time is up (in slices of DP_GATE_SLICE_US,
// so that an interrupt is seen), so that no completion is stamped late.
//
// A writing action with a fill has each new block's buffer filled before
// the block is sent, outside its time.
//
// A checking action (one with a check, the read-back) has each block read
// well checked in its own buffer as soon as its transfer has completed,
// outside the block's time, and the finding is kept in the slot until the
// block is delivered.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <vector>

#include "block_loop.h"

#include "blkio.h"
#include "continues.h"
#include "io_engine.h"
#include "queued_run.h"
#include "step_time.h"
#include "submit_gate.h"

namespace {

constexpr uint64_t PROBE_MIN_BLOCKS = 128;
constexpr uint64_t PROBE_MIN_US = 20000;
constexpr double PROBE_WITHIN = 0.95;
constexpr int PROBE_STEPS = 4;
constexpr int REAP_MAX = 64;
// The most requests of one submit that io_uring hands to the block layer
// without a plug (its need_plug is for more than two).
constexpr size_t SUBMIT_UNPLUGGED = 2;

struct Slot {
    uint64_t block = 0;
    uint64_t seq = 0;  // submission order
    timespec t0{};
    // The latest completion, while this block was in flight, of a block
    // submitted before it; zero while there is none.
    timespec ahead_done{};
    unsigned continues_before = 0;
    void *buf = nullptr;
    bool in_flight = false;
    bool done = false;
    uint64_t us = 0;         // service time
    uint64_t flight_us = 0;  // submission to completion
    int err = 0;
    int first_err = 0;  // the error in company, before the lone try
    uint64_t mismatch_at = DP_NO_MISMATCH;
    uint64_t stamp_of = DP_NO_STAMP;
};

struct Result {
    uint64_t block;
    uint64_t us;
    uint64_t flight_us;
    int err;
};

bool later(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

class BlockLoop {
public:
    BlockLoop(DP_ActionCtx *ctx, QueuedRun *run, DP_ProgressCb cb, void *priv)
        : ctx_(ctx), run_(run), cb_(cb), priv_(priv)
    {
        first_ = ctx->blk_index;
        next_submit_ = next_deliver_ = first_;
        const uint64_t left = ctx->blks_total - std::min(ctx->blks_total, first_);
        end_ = first_ + (ctx->performs_total != 0 ? std::min(ctx->performs_total, left) : left);
        slots_.resize(static_cast<size_t>(run->depth_max) * 2);
        depth_ = ctx->queue_auto ? DP_QUEUE_PROBE_DEPTHS[0] : run->depth_max;
        probe_step_ = ctx->queue_auto ? 0 : -1;
        ctx->queue_depth.store(depth_, std::memory_order_relaxed);
    }

    int run();

private:
    Slot &slot_of(uint64_t block) { return slots_[(block - first_) % slots_.size()]; }
    bool may_submit() const;
    void fill();
    void queue_block(Slot &slot);
    void submit_queued();
    void send(Slot &slot);
    void note_done_ahead(const Slot &slot, const timespec &done);
    void complete(const IoCompletion &c);
    int result_errno(uint64_t block, long result) const;
    void finish(Slot &slot);
    void deliver();
    void report(uint64_t block, uint64_t us, uint64_t flight_us, int err,
                uint64_t mismatch_at = DP_NO_MISMATCH, uint64_t stamp_of = DP_NO_STAMP);
    void flush();
    void note_in_flight();
    void try_alone();
    void end_probe_step();
    void choose_depth();
    bool gate_holds();
    uint64_t gate_left_us() const;
    void end_gate_wait();

    DP_ActionCtx *ctx_;
    QueuedRun *run_;
    DP_ProgressCb cb_;
    void *priv_;
    std::vector<Slot> slots_;
    uint64_t first_ = 0, next_submit_ = 0, next_deliver_ = 0, end_ = 0;
    int depth_ = 1;
    int in_flight_ = 0;
    uint64_t next_seq_ = 0;
    std::vector<Slot *> queued_;   // to be submitted, in this order
    std::deque<Slot *> again_;     // to be timed again (a stop fell into their time)
    std::vector<Slot *> alone_;    // failed in company: to be tried again alone
    bool stopping_ = false;
    bool refused_ = false;  // the engine refused a submit
    int result_ = 0;
    // Write cache.
    std::vector<Result> held_;
    uint64_t since_flush_ = 0;  // blocks submitted since the last flush
    bool flush_due_ = false;
    // Probe.
    int probe_step_ = -1;  // the step running, -1 when none
    bool step_started_ = false, step_closing_ = false;
    timespec step_start_{}, step_last_{};
    unsigned step_continues_ = 0;  // continues_seen() at the step's start
    uint64_t step_completed_ = 0, step_bytes_ = 0, step_paused_us_ = 0;
    // Gate.
    bool gate_waiting_ = false;
    timespec gate_since_{};
    uint64_t gate_wait_us_ = 0;
};

bool BlockLoop::may_submit() const
{
    return !stopping_ && !flush_due_ && !step_closing_ && alone_.empty() && in_flight_ < depth_ &&
           next_submit_ < end_ && next_submit_ < next_deliver_ + slots_.size();
}

void BlockLoop::queue_block(Slot &slot)
{
    queued_.push_back(&slot);
    in_flight_ += 1;
}

void BlockLoop::fill()
{
    while (!again_.empty() && in_flight_ < depth_) {
        queue_block(*again_.front());
        again_.pop_front();
    }
    while (may_submit() && !gate_holds()) {
        Slot &slot = slot_of(next_submit_);
        slot = Slot{};
        slot.block = next_submit_++;
        slot.buf = run_->take_buffer();
        if (ctx_->action->fill != nullptr) {
            const uint64_t on_disk = blkio_block_bytes(ctx_, slot.block);
            ctx_->action->fill(ctx_, slot.block, slot.buf, on_disk != 0 ? on_disk : ctx_->blk_size);
        }
        queue_block(slot);
        if (run_->write_cache && ++since_flush_ * ctx_->blk_size >= DP_FLUSH_BYTES)
            flush_due_ = true;
    }
    submit_queued();
}

void BlockLoop::submit_queued()
{
    if (queued_.empty())
        return;
    if (probe_step_ >= 0 && !step_started_) {
        step_started_ = true;
        step_continues_ = continues_seen();
        step_start_ = step_clock_now();
    }
    for (size_t i = 0; i < queued_.size(); i += SUBMIT_UNPLUGGED) {
        const size_t call_end = std::min(queued_.size(), i + SUBMIT_UNPLUGGED);
        for (size_t k = i; k < call_end; ++k)
            send(*queued_[k]);
        // Before the submit: the synchronous engine transfers in it.
        note_in_flight();
        const int r = run_->ops->submit(run_->engine);
        if (r == 0)
            continue;
        // This call's blocks and those after them did not reach the device:
        // they fail with the refusal, and nothing more is sent.
        dp_log(DP_LOG_ERROR, "%s: submitting blocks failed, errno %d\n", ctx_->dev->dev_path, -r);
        for (size_t j = i; j < queued_.size(); ++j) {
            Slot &unsent = *queued_[j];
            if (j >= call_end) {
                unsent.seq = next_seq_++;
                unsent.in_flight = true;
                unsent.continues_before = continues_seen();
                unsent.t0 = step_clock_now();
            }
            complete({unsent.block, static_cast<long>(r), step_clock_now()});
        }
        stopping_ = true;
        refused_ = true;
        break;
    }
    queued_.clear();
}

// One block to the engine, stamped as it goes.
void BlockLoop::send(Slot &slot)
{
    const uint64_t offset = slot.block * ctx_->blk_size;
    // Exactly the block's bytes on the disk (a partial last block stays
    // within it), a block past the end whole (it comes back short).
    const uint64_t on_disk = blkio_block_bytes(ctx_, slot.block);
    const uint64_t bytes = on_disk != 0 ? on_disk : ctx_->blk_size;
    slot.seq = next_seq_++;
    slot.ahead_done = {};
    slot.in_flight = true;
    slot.continues_before = continues_seen();
    slot.t0 = step_clock_now();
    run_->ops->queue(run_->engine, {slot.block, run_->write, run_->fd, slot.buf, bytes,
                                    static_cast<off_t>(offset)});
}

// A completion starts the service of the blocks submitted after it that are
// still in flight (the window holds every block in flight).
void BlockLoop::note_done_ahead(const Slot &slot, const timespec &done)
{
    for (uint64_t b = next_deliver_; b < next_submit_; ++b) {
        Slot &other = slot_of(b);
        if (other.in_flight && other.seq > slot.seq && later(done, other.ahead_done))
            other.ahead_done = done;
    }
}

int BlockLoop::result_errno(uint64_t block, long result) const
{
    const uint64_t on_disk = blkio_block_bytes(ctx_, block);
    const uint64_t wanted = on_disk != 0 ? on_disk : ctx_->blk_size;
    if (result == static_cast<long>(wanted))
        return 0;
    // A short transfer usually comes without an error number.
    return result < 0 ? static_cast<int>(-result) : EIO;
}

void BlockLoop::complete(const IoCompletion &c)
{
    Slot &slot = slot_of(c.tag);
    slot.in_flight = false;
    in_flight_ -= 1;
    note_done_ahead(slot, c.done);
    const uint64_t flight_us = step_elapsed_us(slot.t0, c.done);
    if (!stopping_ && step_continued_during(slot.continues_before, flight_us)) {
        // The process was stopped during the block: its time holds the
        // stop, not the disk's work. The same block again, timed again.
        again_.push_back(&slot);
        return;
    }
    slot.flight_us = flight_us;
    const timespec &start = later(slot.ahead_done, slot.t0) ? slot.ahead_done : slot.t0;
    slot.us = later(start, c.done) ? 0 : step_elapsed_us(start, c.done);
    slot.err = result_errno(slot.block, c.result);
    if (slot.err != 0 && depth_ > 1) {
        slot.first_err = slot.err;
        alone_.push_back(&slot);
        return;
    }
    finish(slot);
    if (probe_step_ >= 0) {
        step_completed_ += 1;
        step_bytes_ += blkio_block_bytes(ctx_, slot.block);
        step_last_ = c.done;
        if (step_completed_ >= PROBE_MIN_BLOCKS &&
            step_elapsed_us(step_start_, c.done) >= PROBE_MIN_US + step_paused_us_)
            step_closing_ = true;
    }
}

// The block's answer is final: its buffer goes back once a checking
// action has looked at what was read into it.
void BlockLoop::finish(Slot &slot)
{
    if (slot.err == 0 && ctx_->action->check != nullptr)
        ctx_->action->check(ctx_, slot.block, slot.buf, &slot.mismatch_at, &slot.stamp_of);
    slot.done = true;
    ctx_->queue_blocks_answered.fetch_add(1, std::memory_order_relaxed);
    run_->give_buffer(slot.buf);
    slot.buf = nullptr;
}

void BlockLoop::deliver()
{
    while (next_deliver_ < next_submit_ && slot_of(next_deliver_).done) {
        const Slot &slot = slot_of(next_deliver_);
        if (run_->write_cache)
            held_.push_back({slot.block, slot.us, slot.flight_us, slot.err});
        else
            report(slot.block, slot.us, slot.flight_us, slot.err, slot.mismatch_at, slot.stamp_of);
        next_deliver_ += 1;
    }
}

void BlockLoop::report(uint64_t block, uint64_t us, uint64_t flight_us, int err, uint64_t mismatch_at,
                        uint64_t stamp_of)
{
    // The callback stopped the loop at an earlier block: one block at a time
    // would not have reached this one.
    if (result_ != 0)
        return;
    ctx_->blk_index = block + 1;
    ctx_->blk_access_time = us;
    ctx_->blk_flight_time = flight_us;
    ctx_->blk_access_errno = err;
    ctx_->blk_mismatch_at = mismatch_at;
    ctx_->blk_stamp_of = stamp_of;
    ctx_->performs_executed += 1;
    const int c = cb_(ctx_, priv_);
    if (c != 0 && result_ == 0) {
        result_ = c;
        stopping_ = true;
    }
}

void BlockLoop::flush()
{
    const timespec t0 = step_clock_now();
    // A cache that never gets written out is a disk that does not answer,
    // as much as a block that never returns.
    ctx_->inflight_flush.store(1, std::memory_order_relaxed);
    ctx_->inflight_block.store(next_submit_ != 0 ? next_submit_ - 1 : 0, std::memory_order_relaxed);
    ctx_->inflight_since_ns.store(step_nanoseconds_of(t0), std::memory_order_release);
    const int r = fdatasync(run_->fd);
    const int flush_errno = r != 0 ? (errno != 0 ? errno : EIO) : 0;
    const uint64_t us = step_elapsed_us(t0, step_clock_now());
    ctx_->inflight_since_ns.store(0, std::memory_order_release);
    ctx_->inflight_flush.store(0, std::memory_order_relaxed);
    ctx_->flushes += 1;
    ctx_->flush_slowest_us = std::max(ctx_->flush_slowest_us, us);
    step_paused_us_ += us;
    if (flush_errno != 0) {
        ctx_->flushes_failed += 1;
        dp_log(DP_LOG_ERROR, "%s: flushing the write cache failed, errno %d\n", ctx_->dev->dev_path,
               flush_errno);
    }
    std::vector<Result> covered;
    covered.swap(held_);
    for (const Result &r : covered)
        report(r.block, r.us, r.flight_us, r.err != 0 ? r.err : flush_errno);
    since_flush_ = 0;
    flush_due_ = false;
}

// For a watching thread: the oldest block still in flight (the first of
// the window that has not answered), or none.
void BlockLoop::note_in_flight()
{
    for (uint64_t b = next_deliver_; b < next_submit_; ++b) {
        const Slot &slot = slot_of(b);
        if (!slot.done) {
            ctx_->inflight_block.store(b, std::memory_order_relaxed);
            ctx_->inflight_since_ns.store(step_nanoseconds_of(slot.t0), std::memory_order_release);
            return;
        }
    }
    ctx_->inflight_since_ns.store(0, std::memory_order_release);
}

void BlockLoop::try_alone()
{
    // Nothing else is in flight: each block is the device's only request.
    std::sort(alone_.begin(), alone_.end(), [](const Slot *a, const Slot *b) { return a->block < b->block; });
    for (Slot *slot : alone_) {
        const uint64_t on_disk = blkio_block_bytes(ctx_, slot->block);
        const size_t bytes = on_disk != 0 ? on_disk : ctx_->blk_size;
        const off_t offset = static_cast<off_t>(slot->block * ctx_->blk_size);
        for (;;) {
            const unsigned continues_before = continues_seen();
            const timespec t0 = step_clock_now();
            ctx_->inflight_block.store(slot->block, std::memory_order_relaxed);
            ctx_->inflight_since_ns.store(step_nanoseconds_of(t0), std::memory_order_release);
            const ssize_t n = run_->write ? ::pwrite(run_->fd, slot->buf, bytes, offset)
                                          : ::pread(run_->fd, slot->buf, bytes, offset);
            const long result = n >= 0 ? static_cast<long>(n) : -static_cast<long>(errno);
            const uint64_t us = step_elapsed_us(t0, step_clock_now());
            ctx_->inflight_since_ns.store(0, std::memory_order_release);
            if (!stopping_ && step_continued_during(continues_before, us))
                continue;
            slot->us = slot->flight_us = us;
            const int lone_err = result_errno(slot->block, result);
            slot->err = lone_err != 0 ? lone_err : slot->first_err;
            break;
        }
        finish(*slot);
    }
    alone_.clear();
}

void BlockLoop::end_probe_step()
{
    const uint64_t wall_us = step_elapsed_us(step_start_, step_last_);
    const uint64_t us = wall_us - std::min(step_paused_us_, wall_us);
    if (step_completed_ != 0 && step_continued_during(step_continues_, wall_us)) {
        // A stop fell into the step: its rate would hold it. The step again,
        // at the same depth, while the range lasts.
        if (!stopping_ && next_submit_ < end_) {
            step_started_ = step_closing_ = false;
            step_completed_ = step_bytes_ = step_paused_us_ = 0;
            return;
        }
        step_completed_ = 0;
    }
    if (step_completed_ != 0)
        ctx_->queue_probe_mb_s[probe_step_] =
            static_cast<double>(step_bytes_) / static_cast<double>(std::max<uint64_t>(us, 1));
    const int next = probe_step_ + 1;
    if (!stopping_ && next < PROBE_STEPS && DP_QUEUE_PROBE_DEPTHS[next] <= run_->depth_max &&
        next_submit_ < end_) {
        probe_step_ = next;
        depth_ = DP_QUEUE_PROBE_DEPTHS[next];
        ctx_->queue_depth.store(depth_, std::memory_order_relaxed);
        step_started_ = step_closing_ = false;
        step_completed_ = step_bytes_ = step_paused_us_ = 0;
        return;
    }
    choose_depth();
}

void BlockLoop::choose_depth()
{
    double best = 0;
    for (double rate : ctx_->queue_probe_mb_s)
        best = std::max(best, rate);
    int chosen = depth_;
    for (int i = PROBE_STEPS - 1; i >= 0; --i)
        if (ctx_->queue_probe_mb_s[i] > 0 && ctx_->queue_probe_mb_s[i] >= PROBE_WITHIN * best)
            chosen = DP_QUEUE_PROBE_DEPTHS[i];
    probe_step_ = -1;
    step_closing_ = false;
    depth_ = chosen;
    ctx_->queue_depth.store(depth_, std::memory_order_relaxed);
}

// Whether the gate holds the next block back now: a wait whose time is not
// up yet, or a new answer above 0 once it is.
bool BlockLoop::gate_holds()
{
    if (gate_waiting_) {
        if (gate_left_us() != 0)
            return true;
        end_gate_wait();
    }
    const uint64_t us = gate_ask(ctx_, next_submit_);
    if (us == 0)
        return false;
    gate_waiting_ = true;
    gate_since_ = step_clock_now();
    gate_wait_us_ = us;
    return true;
}

uint64_t BlockLoop::gate_left_us() const
{
    const uint64_t waited = step_elapsed_us(gate_since_, step_clock_now());
    return waited < gate_wait_us_ ? gate_wait_us_ - waited : 0;
}

// The wait is over (its time is up, or a stop): it counts in the run's
// figures and in no probe step's time.
void BlockLoop::end_gate_wait()
{
    const uint64_t waited = step_elapsed_us(gate_since_, step_clock_now());
    gate_waiting_ = false;
    gate_note_waited(ctx_, waited);
    if (probe_step_ >= 0 && step_started_)
        step_paused_us_ += waited;
}

int BlockLoop::run()
{
    IoCompletion done[REAP_MAX];
    for (;;) {
        // Relaxed: the flag publishes nothing else, and the waiting thread
        // joins the worker before it reads any other field.
        if (ctx_->interrupt.load(std::memory_order_relaxed))
            stopping_ = true;
        if (stopping_ && gate_waiting_)
            end_gate_wait();
        fill();
        note_in_flight();
        if (in_flight_ == 0) {
            if (!alone_.empty())
                try_alone();
            deliver();
            // A closing step submits nothing more, so the gate is not asked
            // again before it ends: its wait ends with the step (and is
            // asked again after it).
            if (probe_step_ >= 0 && step_started_ && (step_closing_ || !gate_waiting_)) {
                end_probe_step();
                if (gate_waiting_)
                    end_gate_wait();
                continue;
            }
            if (flush_due_) {
                flush();
                continue;
            }
            // Nothing in flight and nothing more may go: the end, or a stop.
            if (stopping_ || next_submit_ >= end_)
                break;
            if (gate_waiting_) {
                const uint64_t slice = std::min(gate_left_us(), DP_GATE_SLICE_US);
                const timespec pause = {static_cast<time_t>(slice / 1000000), static_cast<long>(slice % 1000000 * 1000)};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        // Held at the gate: the answers are waited for only until the next
        // look at it, and at the interrupt.
        const int64_t wait_us =
            gate_waiting_ ? static_cast<int64_t>(std::clamp<uint64_t>(gate_left_us(), 1, DP_GATE_SLICE_US)) : -1;
        const int n = run_->ops->reap(run_->engine, done, REAP_MAX, wait_us);
        if (n < 0) {
            // Cannot happen with a ring that took the requests; the blocks in
            // flight are lost to the loop, which ends.
            dp_log(DP_LOG_ERROR, "%s: waiting for blocks failed, errno %d\n", ctx_->dev->dev_path, -n);
            return 1;
        }
        for (int i = 0; i < n; ++i)
            complete(done[i]);
        deliver();
        note_in_flight();
    }
    if (!alone_.empty())
        try_alone();
    deliver();
    ctx_->inflight_since_ns.store(0, std::memory_order_release);
    if (!held_.empty())
        flush();
    return refused_ ? 1 : result_;
}

}  // namespace

int block_loop_run(DP_ActionCtx *ctx, DP_ProgressCb cb, void *callback_priv)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    if (!ctx->action->queues) {
        dp_log(DP_LOG_ERROR, "%s: the action %s has no block loop\n", ctx->dev->dev_path, ctx->action->name);
        return 1;
    }
    if (priv->queued == nullptr && (priv->queued = queued_run_new_on(ctx, &io_engine_sync)) == nullptr)
        return 1;
    QueuedRun *run = priv->queued;
    if (run->engine == nullptr && queued_run_start_engine(ctx, run) != 0)
        return 1;
    BlockLoop loop(ctx, run, cb, callback_priv);
    const int r = loop.run();
    queued_run_stop_engine(run);
    return r;
}

int dp_action_set_queue(DP_ActionCtx *ctx, int depth, int write_cache)
{
    if (!ctx->action->queues) {
        dp_log(DP_LOG_ERROR, "%s: only the read and zero-fill tests and their read-back take a queue\n",
               ctx->dev->dev_path);
        return 1;
    }
    if (depth < 0 || depth > DP_QUEUE_DEPTH_MAX) {
        dp_log(DP_LOG_ERROR, "queue depth %d is not 1..%d\n", depth, DP_QUEUE_DEPTH_MAX);
        return 1;
    }
    if (write_cache && !ctx->action->writes) {
        dp_log(DP_LOG_ERROR, "%s: the write cache is only for the zero-fill\n", ctx->dev->dev_path);
        return 1;
    }
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    if (priv->queued != nullptr)
        return 1;
    if (depth == 1 && !write_cache)
        return 0;  // one block at a time on the synchronous engine, as without a queue
    QueuedRun *run = queued_run_new(ctx, depth, write_cache != 0);
    if (run == nullptr)
        return 1;
    priv->queued = run;
    ctx->queued = 1;
    ctx->queue_auto = depth == DP_QUEUE_AUTO;
    ctx->write_cache = write_cache != 0;
    ctx->queue_depth.store(run->depth_max, std::memory_order_relaxed);
    ctx->queue_engine.store(run->ops->engine, std::memory_order_relaxed);
    ctx->queue_refused_errno = run->refused_errno;
    return 0;
}

int dp_action_set_queue_depth(DP_ActionCtx *ctx, int depth)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    if (priv->queued == nullptr || !ctx->queue_auto || depth < 1 ||
        depth > priv->queued->depth_max)
        return 1;
    // The buffers and the engine's room stay as made for the probe's
    // deepest step; the loop takes its window and depth from depth_max.
    priv->queued->depth_max = depth;
    ctx->queue_auto = 0;
    ctx->queue_depth.store(depth, std::memory_order_relaxed);
    return 0;
}

const char *dp_queue_engine_name(int engine)
{
    switch (engine) {
    case DP_ENGINE_IO_URING:
        return "io_uring";
    case DP_ENGINE_THREADS:
        return "threads";
    default:
        return "sync";
    }
}
