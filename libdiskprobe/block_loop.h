// SPDX-License-Identifier: GPL-2.0-or-later
// The one block loop of every run (block_loop.cpp).
#pragma once

#include "libdiskprobe.h"

// Between the action's begin and end, on the loop's thread: every block of
// the run's range through its engine (the synchronous one, one block at a
// time, without dp_action_set_queue), each reported to cb. 0, the
// callback's non-zero result that stopped it, or 1 when the run has no
// block loop (its action walks no blocks) or its engine failed.
int block_loop_run(DP_ActionCtx *ctx, DP_ProgressCb cb, void *callback_priv);
