// SPDX-License-Identifier: GPL-2.0-or-later
// The process-wide context of dp_init, for the library's own files and its
// tests: the log's level and sink, and the end of the context.
#pragma once

#include "libdiskprobe.h"

struct DP_Ctx {
    int log_level;                // messages above this level are dropped
    DP_LogCallback log_callback;  // null: logging off
};

extern DP_Ctx *dp_ctx_global;

// Frees the context of dp_init; dp_init may follow again.
void dp_finish(void);
int dp_log_get_level(void);
