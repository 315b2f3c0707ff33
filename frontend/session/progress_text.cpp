// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/progress_text.h"

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "libdiskprobe.h"
#include "session/record_share.h"

namespace {

// Before this, a rate says little about the time left.
constexpr double TIME_LEFT_AFTER_S = 3;

// The disk's own time since its worker started it; 0 before.
double seconds_of_disk(const DiskRecord &rec)
{
    // The stamp is subtracted from CLOCK_MONOTONIC below, so it must come from that clock; a
    // wall-clock stamp would give nonsense, and a change of the system time must not move the
    // elapsed time.
    const auto started_ns = static_cast<int64_t>(rec.progress_started_ns.load());
    if (started_ns == 0)
        return 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return static_cast<double>(now_ns - started_ns) / 1e9;
}

// Adds half a second and truncates, so the nearest second is shown: 3725.6 becomes 3726 and prints
// as 1:02:06. Hours are not wrapped into days. The value must not be negative, since it is
// converted to an unsigned type.
std::string hours_minutes_seconds(double seconds)
{
    const auto s = static_cast<unsigned long long>(seconds + 0.5);
    char text[48];
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    return text;
}

std::string errors_text(uint64_t failed_blocks)
{
    return "  " + std::to_string(failed_blocks) + (failed_blocks == 1 ? " error" : " errors");
}

}  // namespace

// Works from the label and the figures alone, so it needs no lock. A self-test or narrowing takes
// over the whole line; otherwise percentage and rate come first, then one state, the error count
// and the temperature.
std::string progress_line(const std::string &label, const ProgressFigures &f)
{
    // A negative figure means no self-test. An ended disk skips this branch even if a figure is
    // left over, so that its closing line still appears.
    if (f.self_test_remaining >= 0 && !f.ended) {
        if (f.self_test_remaining == static_cast<int>(SELF_TEST_PERCENT_UNKNOWN))
            return label + "  SMART self-test running";
        return label + "  SMART self-test, " + std::to_string(f.self_test_remaining) + "% left";
    }
    // Must come before the test of f.ended: progress_figures already counts a disk as ended from
    // the narrowing phase on, and the line would otherwise say done while sectors are still being
    // read. The total goes back to 0 after narrowing, which lets the closing line through.
    if (f.narrowing_total != 0)
        return label + "  narrowing " + std::to_string(f.narrowing_done) + " of " +
               std::to_string(f.narrowing_total) + (f.narrowing_total == 1 ? " block" : " blocks") + "  " +
               std::to_string(f.failed_blocks) + (f.failed_blocks == 1 ? " error" : " errors");
    const uint64_t done = f.verifying ? f.verify_done : f.blocks_done;
    // The read-back's rate must leave out the pass before it: at 500 s, with a pass of 300 s, its
    // blocks are divided by 200 s.
    const double pass_time = f.verifying ? f.seconds - f.pass_seconds : f.seconds;
    const double percent =
        f.blocks_total != 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(f.blocks_total) : 100.0;
    // A resumed test's earlier runs are not in this run's rate.
    const uint64_t done_now = done - std::min(f.verifying ? f.verify_before : f.blocks_before, done);
    const double bytes = static_cast<double>(done_now) * static_cast<double>(f.block_bytes);
    const double mb_per_s = pass_time > 0 ? bytes / pass_time / 1e6 : 0;
    char text[160];
    std::snprintf(text, sizeof text, "%s  %5.1f%%  %7.1f MB/s", f.verifying ? "  verify" : "", percent, mb_per_s);
    std::string line = label + text;
    // With a read-back to come, a finished pass is not yet a finished test, so a disk ended
    // between the two reads as stopped.
    const bool complete = done == f.blocks_total && (!f.verify || f.verifying);
    // The fallback keeps the LBA divisions below from dividing by zero. With 64 KiB blocks and
    // 512-byte sectors, block 10 starts at LBA 1280.
    const uint64_t sector = f.sector_bytes != 0 ? f.sector_bytes : 512;
    if (f.ended) {
        line += complete ? "  done in " : "  stopped after ";
        line += hours_minutes_seconds(f.seconds);
        return line + errors_text(f.failed_blocks);
    }
    line += "  " + hours_minutes_seconds(f.seconds) + " elapsed";
    // Only one state is shown, the most pressing first: a stop, then a silent disk, then a heat
    // pause, then the time left. A stop names the block for any wait, without the threshold that
    // no_answer needs.
    if (f.stopping && f.in_flight && f.no_answer_flush) {
        std::snprintf(text, sizeof text, "  stopping, waiting for the cache flush after block %" PRIu64 " for %.0f s",
                      f.no_answer_block, f.in_flight_seconds);
        line += text;
    } else if (f.stopping && f.in_flight) {
        std::snprintf(text, sizeof text, "  stopping, waiting for block %" PRIu64 " (LBA %" PRIu64 ") for %.0f s",
                      f.no_answer_block, f.no_answer_block * (f.block_bytes / sector), f.in_flight_seconds);
        line += text;
    } else if (f.stopping) {
        line += "  stopping";
    } else if (f.no_answer && f.no_answer_flush) {
        std::snprintf(text, sizeof text, "  no answer for %.0f s to the cache flush after block %" PRIu64,
                      f.no_answer_seconds, f.no_answer_block);
        line += text;
    } else if (f.no_answer) {
        std::snprintf(text, sizeof text, "  no answer for %.0f s at block %" PRIu64 ", LBA %" PRIu64,
                      f.no_answer_seconds, f.no_answer_block, f.no_answer_block * (f.block_bytes / sector));
        line += text;
    } else if (f.heat_paused && f.celsius) {
        line += "  paused at " + celsius_text(*f.celsius);
        if (f.temperature_resume)
            line += " until " + celsius_text(*f.temperature_resume);
    } else if (f.seconds >= TIME_LEFT_AFTER_S && done_now != 0 && pass_time > 0) {
        // With 1000 of 5000 blocks done in 10 s, a block takes 0.01 s and 40 s are left; a
        // read-back still to come adds 50 s, as it is assumed to run at the pass's speed.
        const double per_block = pass_time / static_cast<double>(done_now);
        // The clamp keeps the unsigned subtraction from wrapping if the count ever passes the
        // total.
        double left = per_block * static_cast<double>(f.blocks_total - std::min(done, f.blocks_total));
        if (f.verify && !f.verifying)
            left += per_block * static_cast<double>(f.blocks_total);
        line += "  " + hours_minutes_seconds(left) + " left";
    }
    line += errors_text(f.failed_blocks);
    // A pause shown above names the temperature already.
    if (f.celsius && !(f.heat_paused && !f.stopping && !f.no_answer))
        line += "  " + celsius_text(*f.celsius);
    return line;
}

// Takes a snapshot while the worker may still be writing, mostly through the record's atomics.
// run.record must not be null here. The caller keeps one ended_after per disk between calls,
// negative at first.
ProgressFigures progress_figures(const DiskRun &run, bool last, double *ended_after)
{
    // The zero-fill's loop has ended while its read-back reads on: a disk
    // has ended once its worker's loops are over, or the run gave up on it.
    const bool ended = !run.started || run.abandoned ||
                       run.record->progress_phase.load() >= RECORD_PHASE_NARROWING;
    const double disk_seconds = seconds_of_disk(*run.record);
    // Stored only the first time the end is seen, so later calls show a frozen time while other
    // disks run on.
    if (ended && *ended_after < 0)
        *ended_after = disk_seconds;
    ProgressFigures f;
    f.blocks_done = run.record->progress_blocks_done.load(std::memory_order_relaxed);
    // Through the write cache a block is decided by the flush that covers
    // it; the line counts it once written.
    if (run.ctx->write_cache)
        f.blocks_done = std::max(f.blocks_done, run.record->blocks_done_before +
                                                    run.ctx->queue_blocks_answered.load(std::memory_order_relaxed));
    f.failed_blocks = run.record->progress_failed_blocks.load(std::memory_order_relaxed);
    f.blocks_total = run.record->blocks_total;
    f.block_bytes = run.record->block_bytes;
    f.sector_bytes = record_sector_bytes(*run.record);
    // Set before the workers start and never again.
    f.blocks_before = run.record->blocks_done_before;
    f.ended = ended;
    const uint64_t self_test = run.record->progress_self_test_remaining.load(std::memory_order_relaxed);
    // The sentinel is compared before the cast to int; -1 is what progress_line takes as no
    // self-test.
    f.self_test_remaining = self_test == SELF_TEST_NOT_RUNNING ? -1 : static_cast<int>(self_test);
    f.narrowing_total = run.record->progress_narrowing.load();
    f.narrowing_done = run.record->progress_narrowed.load();
    f.verify = run.verify_ctx != nullptr;
    // Acquire keeps the loads of the read-back count and the pass time below from moving ahead of
    // this one; a stale pass time would spoil the read-back's rate.
    f.verifying = run.record->progress_verifying.load(std::memory_order_acquire) != 0;
    f.verify_done = run.record->progress_verify_done.load();
    f.pass_seconds = static_cast<double>(run.record->progress_pass_us.load()) / 1e6;
    // Once the workers have been joined the records are ours, with each
    // disk's own time; until then a disk's end is when it was seen.
    f.seconds = last && run.started ? run.record->seconds : ended ? *ended_after : disk_seconds;
    // The last line's times are the whole test's, over every run.
    if (last && run.started)
        f.pass_seconds = record_pass_seconds(*run.record);
    else
        f.verify_before = run.record->verify_blocks_before;
    uint64_t block = 0;
    int flush = 0;
    // An ended disk reports no wait, so neither in_flight nor no_answer can be set for it. Block
    // and flush are used only when the wait is not zero.
    const uint64_t waited_us = ended ? 0 : disk_run_inflight_us(run, &block, &flush);
    f.stopping = !ended && run.ctx->interrupt.load(std::memory_order_relaxed) != 0;
    if (waited_us != 0) {
        f.in_flight = true;
        f.in_flight_seconds = static_cast<double>(waited_us) / 1e6;
        f.no_answer_flush = flush != 0;
        f.no_answer_block = block;
    }
    if (waited_us >= NO_ANSWER_US) {
        f.no_answer = true;
        f.no_answer_seconds = static_cast<double>(waited_us) / 1e6;
    }
    const uint64_t temperature = run.record->progress_temperature.load();
    // The temperature is kept shifted up in an unsigned value, so the marker for none must be
    // ruled out before shifting back.
    if (temperature != TEMPERATURE_NONE)
        f.celsius = static_cast<int>(temperature) - TEMPERATURE_OFFSET;
    f.heat_paused = run.record->progress_temperature_paused.load() != 0;
    // The lock is taken only during a pause; without a share the line leaves out the resume
    // temperature.
    if (f.heat_paused && run.share) {
        // The temperature watch sets the limit under the record's lock.
        std::lock_guard<std::mutex> hold(run.share->lock);
        const std::optional<int> &critical = run.record->temperature.critical_celsius;
        if (critical)
            f.temperature_resume = *critical - TEMPERATURE_HYSTERESIS_CELSIUS;
    }
    return f;
}

// Gives for example "QD 32 (auto)", then the engine's name and ", write cache"; empty for a test
// without a queue. Depth and engine are loaded separately, so they may stem from slightly
// different moments.
std::string progress_queue_text(const DP_ActionCtx &ctx)
{
    if (!ctx.queued)
        return "";
    std::string text = "QD " + std::to_string(ctx.queue_depth.load(std::memory_order_relaxed));
    if (ctx.queue_auto)
        text += " (auto)";
    text += std::string(" ") + dp_queue_engine_name(ctx.queue_engine.load(std::memory_order_relaxed));
    if (ctx.write_cache)
        text += ", write cache";
    return text;
}

