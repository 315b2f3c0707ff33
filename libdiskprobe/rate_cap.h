// SPDX-License-Identifier: GPL-2.0-or-later
// The pace of a run with a rate cap (dp_action_set_max_rate): when each
// block may be submitted, so that the run never goes faster than the cap
// over any few blocks. A block a little late for its moment (a wake-up's
// latency, up to one block's spacing) keeps the schedule, so that the
// latencies do not add up to a slower rate; one later than that (the disk
// was slow, the queue full) moves the next moments on from its own: lost
// time is never made up in a burst.
#pragma once

#include <cstdint>

class RateCap {
public:
    // bytes_per_s 0: no cap.
    explicit RateCap(uint64_t bytes_per_s) : bytes_per_s_(bytes_per_s) {}

    bool capped() const { return bytes_per_s_ != 0; }
    // The moment (DP_BEST_CLOCK nanoseconds) at which the next block may be
    // submitted; now_ns or earlier: at once.
    uint64_t next_ns() const { return next_ns_; }
    // A block of `bytes` submitted at now_ns.
    void submitted(uint64_t now_ns, uint64_t bytes);

private:
    uint64_t bytes_per_s_;
    uint64_t next_ns_ = 0;
};
