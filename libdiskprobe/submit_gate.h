// SPDX-License-Identifier: GPL-2.0-or-later
// The submission gate of a run (dp_action_set_gate), for the block loop:
// the question before each new block, and the count of the time waited.
#pragma once

#include <cstdint>

#include "libdiskprobe.h"

// Microseconds to wait before block `block` goes, 0 without a gate; an
// answer above 0 is counted as a wait.
uint64_t gate_ask(DP_ActionCtx *ctx, uint64_t block);
// Adds a finished wait to the run's figures.
void gate_note_waited(DP_ActionCtx *ctx, uint64_t us);
// With nothing in flight: waits until the gate lets block `block` go, in
// slices of DP_GATE_SLICE_US so that an interrupt ends it. False when an
// interrupt ended it.
bool gate_wait_idle(DP_ActionCtx *ctx, uint64_t block);
