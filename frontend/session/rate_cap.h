// SPDX-License-Identifier: GPL-2.0-or-later
// --max-rate: a read test's pace through the library's submission gate
// (dp_action_set_gate), asked on the loop's thread before each new block.
// Each block may go at its own moment, its size over the rate after the
// one before, so that the run never goes faster than the cap over any few
// blocks. A block a little late for its moment (a wake-up's latency: up to
// RATE_CAP_CATCH_UP_NS, or one block's spacing when that is longer) keeps
// the schedule, so that the latencies do not add up to a slower rate; one
// later than that (the disk was slow, the queue full) moves the next
// moments on from its own: lost time is never made up in a burst longer
// than that. The loop waits between blocks, so no block's time holds a
// wait.
#pragma once

#include <cstdint>

// The lowest cap: 64 kB/s, about a block a second.
constexpr uint64_t RATE_CAP_MIN_BYTES_PER_S = 64000;
// The lateness a schedule absorbs: a few of the loop's wake-ups late by a
// timer's slack and a completion's handling (tens of microseconds each),
// against blocks a tenth of a millisecond apart at 650 MB/s.
constexpr uint64_t RATE_CAP_CATCH_UP_NS = 2000000;

class RateCap {
public:
    // bytes_per_s 0: no cap. Blocks of block_bytes, the last one ending
    // at end_bytes (it may be short).
    RateCap(uint64_t bytes_per_s, uint64_t block_bytes, uint64_t end_bytes)
        : bytes_per_s_(bytes_per_s), block_bytes_(block_bytes), end_bytes_(end_bytes)
    {
    }

    bool capped() const { return bytes_per_s_ != 0; }
    // The moment (CLOCK_MONOTONIC nanoseconds) at which the next block may
    // go; now_ns or earlier: at once.
    uint64_t next_ns() const { return next_ns_; }
    // A block of `bytes` submitted at now_ns.
    void submitted(uint64_t now_ns, uint64_t bytes);
    // The answer at now_ns for block `block`: microseconds to wait, or 0,
    // and then the block counts as submitted now.
    uint64_t ask_at(uint64_t now_ns, uint64_t block);
    // A DP_SubmitGate over a RateCap (gate_priv), on the monotonic clock.
    static uint64_t gate(void *gate_priv, uint64_t block);

private:
    uint64_t bytes_per_s_;
    uint64_t block_bytes_;
    uint64_t end_bytes_;
    uint64_t next_ns_ = 0;
};
