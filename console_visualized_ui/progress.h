// SPDX-License-Identifier: GPL-2.0-or-later
// The progress callback of both full-screen tests, on the worker thread.
#pragma once

#include <time.h>

#include "libdiskprobe.h"

struct rwtest_render_priv;

// A clock reading; the real one reads DP_CLOCK.
typedef timespec (*ProgressClock)(void);

timespec progress_clock_now(void);

// Updates the current sector, every 1000 blocks the speed and the time left,
// and publishes the block's report into the ring (the session's worker has
// recorded the block already). Always 0.
int readtest_cb(DP_ActionCtx *ctx, void *callback_priv);
// The same with the clock given.
int readtest_cb_with_clock(DP_ActionCtx *ctx, rwtest_render_priv *rp, ProgressClock now);
