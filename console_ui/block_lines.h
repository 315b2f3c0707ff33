// SPDX-License-Identifier: GPL-2.0-or-later
// The per-block progress lines of vardo-cli; they run on the worker thread.
#pragma once

#include "libdiskprobe.h"

int readtest_print_cb(DP_ActionCtx *ctx, void *callback_priv);
int zerofill_print_cb(DP_ActionCtx *ctx, void *callback_priv);
