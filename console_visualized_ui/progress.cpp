// SPDX-License-Identifier: GPL-2.0-or-later
#include "progress.h"

#include <sched.h>

#include <algorithm>

#include "dp_assert.h"
#include "surface_screen.h"

namespace {

constexpr uint64_t ESTIMATE_EVERY_BLOCKS = 1000;
constexpr uint64_t YIELD_EVERY_BLOCKS = 20;

// From the disk's start: a resumed test's earlier blocks, then this run's.
uint64_t bytes_processed(const DP_ActionCtx *ctx, const rwtest_render_priv *rp)
{
    const uint64_t processed = (rp->blocks_before + ctx->performs_executed) * ctx->blk_size;
    return processed < ctx->dev->capacity ? processed : ctx->dev->capacity;
}

// The average since the end of the first block; whole seconds only, so a
// hundredth of a second across a second boundary counts as one second.
// Of a resumed test, this run's bytes over the bytes it had left.
void update_estimates(rwtest_render_priv *rp, const DP_ActionCtx *ctx, uint64_t processed,
                      ProgressClock now)
{
    const timespec t = now();
    const uint64_t elapsed = static_cast<uint64_t>(t.tv_sec - rp->start_time.tv_sec);
    if (elapsed == 0)
        return;
    const uint64_t before = std::min(rp->blocks_before * ctx->blk_size, ctx->dev->capacity);
    const uint64_t speed = (processed - before) / elapsed;
    rp->avg_processing_speed.store(speed, std::memory_order_relaxed);
    if (speed != 0)
        rp->eta_time.store((ctx->dev->capacity - before) / speed - elapsed, std::memory_order_relaxed);
}

}  // namespace

timespec progress_clock_now(void)
{
    timespec now{};
    DP_ASSERT(clock_gettime(DP_CLOCK, &now) == 0);
    return now;
}

int readtest_cb_with_clock(DP_ActionCtx *ctx, rwtest_render_priv *rp, ProgressClock now)
{
    const uint64_t processed = bytes_processed(ctx, rp);
    rp->cur_lba.store(processed >> 9, std::memory_order_relaxed);

    if (ctx->performs_executed == 1)
        rp->start_time = now();
    else if (ctx->performs_executed % ESTIMATE_EVERY_BLOCKS == 0)
        update_estimates(rp, ctx, processed, now);

    blk_rep_write(&rp->blk_report_ring, ctx->blk_access_errno,
                  static_cast<uint32_t>(ctx->blk_access_time));

    if (ctx->performs_executed % YIELD_EVERY_BLOCKS == 0)
        sched_yield();
    return 0;
}

int readtest_cb(DP_ActionCtx *ctx, void *callback_priv)
{
    return readtest_cb_with_clock(ctx, static_cast<rwtest_render_priv *>(callback_priv),
                                  progress_clock_now);
}
