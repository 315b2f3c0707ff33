// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/live_outputs.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "base/out_of_memory.h"
#include "base/terminal_text.h"
#include "libdiskprobe.h"
#include "record/verdict.h"
#include "session/multi_runner.h"
#include "writers/metrics_prom.h"

namespace {

// The writer looks at the disks this often; a copy asked for at one look
// is there by the next unless the disk hangs.
constexpr auto LOOK_INTERVAL = std::chrono::seconds(1);
constexpr double LOOK_SECONDS = 1;
constexpr int LIVE_METRICS_LOCK_WAIT_MS = 1000;

double clock_seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

ReportCheckpoint live_record_end(LiveRecord &live)
{
    std::lock_guard<std::mutex> hold(live.write_lock);
    live.ended = true;
    return live.checkpoint;
}

namespace {

// Every block answered so far, of the pass and of the read-back, and of a
// queued pass the blocks written but not yet decided by a flush.
uint64_t blocks_answered(const DiskRun &run)
{
    const DiskRecord &rec = *run.record;
    return std::max(rec.progress_blocks_done.load(), rec.blocks_done_before +
                                                         run.ctx->queue_blocks_answered.load(std::memory_order_relaxed)) +
           rec.progress_verify_done.load();
}

bool stop_asked(const DiskRun &run)
{
    return run.ctx->interrupt.load(std::memory_order_relaxed) != 0;
}

}  // namespace

std::optional<DiskRecord> live_record_copy(const DiskRun &run, uint64_t *waited_us)
{
    std::optional<DiskRecord> copy = record_share_checkpoint(*run.share, *run.record);
    *waited_us = 0;
    if (!copy)
        return copy;
    DiskRecord &rec = *copy;
    uint64_t block = 0;
    int flush = 0;
    *waited_us = disk_run_inflight_us(run, &block, &flush);
    if (*waited_us != 0) {
        rec.in_flight = InFlightBlock{block, *waited_us, flush != 0};
        // A flush that waits is no block's wait; the metrics still show it.
        if (flush == 0)
            record_note_wait(rec, block, *waited_us);
    }
    rec.stopping = stop_asked(run);
    if (run.ctx->write_cache)
        rec.blocks_written = std::max(rec.blocks_done, rec.blocks_done_before + run.ctx->queue_blocks_answered.load(
                                                                                    std::memory_order_relaxed));
    if (!rec.verify_ran)
        rec.io.queue_depth = std::max(1, run.ctx->queue_depth.load(std::memory_order_relaxed));
    return copy;
}

LiveOutputs::LiveOutputs(const std::vector<DiskRun> &runs, std::vector<LiveRecord *> lives, LiveOutputsConfig config)
    : config_(std::move(config))
{
    for (size_t i = 0; i < runs.size() && i < lives.size(); ++i)
        if (lives[i] != nullptr)
            disks_.push_back({&runs[i], lives[i]});
    if (disks_.empty() || (config_.report_dir.empty() && config_.metrics_dir.empty()))
        return;
    // The writer takes no signal: a termination signal must reach the
    // thread that turns it into a stop, never end the process here. It
    // inherits the mask it is started with.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        thread_ = std::thread(&LiveOutputs::loop, this);
    } catch (const std::system_error &) {
        // No checkpoints and no live metrics; the tests and their outputs at the end go on.
        std::fputs("no thread for the checkpoints: each report comes at its disk's end\n", config_.messages);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

LiveOutputs::~LiveOutputs()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void LiveOutputs::loop()
{
    const double start_unix = clock_seconds(CLOCK_REALTIME);
    // The first checkpoint a look after the start, with its first blocks.
    const double first_due = clock_seconds(CLOCK_MONOTONIC) + LOOK_SECONDS;
    for (Disk &disk : disks_) {
        disk.last_block_unix = start_unix;
        disk.report_at = disk.metrics_at = first_due;
    }
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        hold.unlock();
        const double now = clock_seconds(CLOCK_MONOTONIC);
        for (Disk &disk : disks_)
            tick(disk, now);
        hold.lock();
        wake_.wait_for(hold, LOOK_INTERVAL, [this] { return stopping_; });
    }
}

void LiveOutputs::tick(Disk &disk, double now)
{
    const DiskRun &run = *disk.run;
    // Nothing to say before the worker has started the record (a self-test
    // runs first).
    if (run.record->progress_started_ns.load() == 0)
        return;
    const uint64_t blocks = blocks_answered(run);
    if (blocks != disk.blocks_seen) {
        disk.blocks_seen = blocks;
        disk.last_block_unix = clock_seconds(CLOCK_REALTIME);
    }
    bool report_due = !config_.report_dir.empty() && now >= disk.report_at;
    bool metrics_due = !config_.metrics_dir.empty() && now >= disk.metrics_at;
    if (stop_asked(run) && !disk.stop_written) {
        // The stop is said at once, not at the next interval.
        disk.stop_written = true;
        report_due = !config_.report_dir.empty();
        metrics_due = !config_.metrics_dir.empty();
    }
    if (!report_due && !metrics_due)
        return;
    // Held while the files are written: the end of the checkpoints waits
    // for a write under way, so that no checkpoint lands over the disk's
    // own outputs.
    std::lock_guard<std::mutex> hold(disk.live->write_lock);
    if (disk.live->ended)
        return;
    uint64_t waited_us = 0;
    std::optional<DiskRecord> latest = live_record_copy(run, &waited_us);
    if (!latest)
        return;
    DiskRecord &rec = *latest;
    const VerdictResult verdict = verdict_of(rec);
    std::string error;
    if (report_due) {
        disk.report_at = now + LIVE_REPORT_INTERVAL_S;
        if (!unless_out_of_memory(&error, [&] {
                return report_checkpoint_write(config_.report_dir, rec, verdict, &disk.live->checkpoint, &error,
                                               config_.seal);
            }) && !disk.said_failure) {
            std::fprintf(config_.messages, "%s: checkpoint not written: %s\n", terminal_safe(rec.device.path).c_str(),
                         terminal_safe(error).c_str());
            disk.said_failure = true;
        }
    }
    if (metrics_due) {
        disk.metrics_at = now + LIVE_METRICS_INTERVAL_S;
        MetricsLive live;
        live.inflight_seconds = static_cast<double>(waited_us) / 1e6;
        live.last_block_unix = disk.last_block_unix;
        live.updated_unix = clock_seconds(CLOCK_REALTIME);
        // A folder whose lock another run holds is tried again at the next
        // look, not waited for while the worker may want this record's lock.
        MetricsLeftOut left_out;
        error = metrics_update(config_.metrics_dir, rec, verdict, nullptr, {}, LIVE_METRICS_LOCK_WAIT_MS, &live,
                               &left_out);
        std::fputs(terminal_safe_lines(metrics_left_out_text(config_.metrics_dir, left_out).c_str()).c_str(), config_.messages);
        if (!error.empty() && !disk.said_failure) {
            std::fprintf(config_.messages, "%s: metrics not written: %s\n", terminal_safe(rec.device.path).c_str(),
                         terminal_safe(error).c_str());
            disk.said_failure = true;
        }
    }
}
