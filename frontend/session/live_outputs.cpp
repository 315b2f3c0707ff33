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

void live_record_publish(LiveRecord &live, const DiskRecord &rec, bool now)
{
    if (!now) {
        if (!live.wanted.load(std::memory_order_relaxed))
            return;
        live.wanted.store(false, std::memory_order_relaxed);
    }
    std::optional<DiskRecord> copy = record_checkpoint_copy(rec);
    {
        std::lock_guard<std::mutex> hold(live.copy_lock);
        live.copy.swap(copy);
    }
    // The older copy is freed here, outside the lock.
}

ReportCheckpoint live_record_end(LiveRecord &live)
{
    std::lock_guard<std::mutex> hold(live.write_lock);
    live.ended = true;
    return live.checkpoint;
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
    for (Disk &disk : disks_)
        disk.last_block_unix = start_unix;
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
    const uint64_t blocks = run.record->progress_blocks_done.load();
    if (blocks != disk.blocks_seen) {
        disk.blocks_seen = blocks;
        disk.last_block_unix = clock_seconds(CLOCK_REALTIME);
    }
    const bool report_due = !config_.report_dir.empty() && now >= disk.report_at;
    const bool metrics_due = !config_.metrics_dir.empty() && now >= disk.metrics_at;
    // A copy is asked for a look before a write is due, to be there then:
    // the worker copies its record once an interval, not at every look.
    const double next_due = std::min(config_.report_dir.empty() ? HUGE_VAL : disk.report_at,
                                     config_.metrics_dir.empty() ? HUGE_VAL : disk.metrics_at);
    if (report_due || metrics_due || next_due - now <= LOOK_SECONDS * 1.5)
        disk.live->wanted.store(true, std::memory_order_relaxed);
    if (!report_due && !metrics_due)
        return;

    std::optional<DiskRecord> latest;
    {
        std::lock_guard<std::mutex> hold(disk.live->copy_lock);
        latest = disk.live->copy;
    }
    if (!latest)
        return;
    DiskRecord &rec = *latest;
    // Held while the files are written: the worker's end of the checkpoints
    // waits for a write under way, so that no checkpoint lands over the
    // disk's own outputs.
    std::lock_guard<std::mutex> hold(disk.live->write_lock);
    if (disk.live->ended)
        return;
    uint64_t block = 0;
    int flush = 0;
    const uint64_t waited_us = disk_run_inflight_us(run, &block, &flush);
    // A flush that waits is no block's wait; the metrics still show it.
    if (flush == 0)
        record_note_wait(rec, block, waited_us);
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
