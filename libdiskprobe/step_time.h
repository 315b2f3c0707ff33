// SPDX-License-Identifier: GPL-2.0-or-later
// The clock of every block's time, and the test whether a continue of the
// process fell into a block's time (so that the block is timed again), for
// the one-block loop and the queued one alike.
#pragma once

#include <time.h>

#include <cstdint>

// A step at least this long may span a stop whose continue another thread
// is still counting.
constexpr uint64_t STOP_RECHECK_US = 50000;

// DP_CLOCK now; a failing clock stops the process (DP_ASSERT).
timespec step_clock_now();
// t in nanoseconds; never 0 for a running clock, which is what "none in
// flight" is kept for (DP_ActionCtx::inflight_since_ns).
uint64_t step_nanoseconds_of(const timespec &t);
// Microseconds from t0 to t1, truncated.
uint64_t step_elapsed_us(const timespec &t0, const timespec &t1);
// Whether a continue of the process came between continues_before and now.
// The handler may run on another thread than this one, a moment after this
// thread was woken: a step long enough to hold a stop looks once more after
// giving the other threads a millisecond.
bool step_continued_during(unsigned continues_before, uint64_t time_us);
