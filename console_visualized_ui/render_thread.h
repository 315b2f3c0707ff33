// SPDX-License-Identifier: GPL-2.0-or-later
// The render thread: takes the reports out of the ring in batches of 20,
// draws one glyph per block and redraws the statistics.
#pragma once

#include "report_ring.h"

struct rwtest_render_priv;

constexpr int RENDER_BATCH = 20;
constexpr unsigned RENDER_IDLE_SLEEP_US = 10000;
// Headroom left to a running producer when the render thread skips ahead
// after it has been lapped.
constexpr uint64_t RENDER_LAP_MARGIN = 1000;

// Starts the thread with the termination signals blocked in it from its
// start. The thread library's result: 0 on success.
int render_thread_start(rwtest_render_priv *rp);
// Asks the thread to draw what is left and joins it. Call it only after the
// producer (the worker) has ended.
void render_thread_stop(rwtest_render_priv *rp);

void *render_thread_main(void *arg);

// Draws and counts one report. Under the screen lock.
void blk_report_draw(rwtest_render_priv *rp, const blk_report_copy *rec);
