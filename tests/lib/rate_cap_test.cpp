// SPDX-License-Identifier: GPL-2.0-or-later
// The pace of a capped run: each block's moment from the one before, the
// wake-up latencies of a waiting loop not adding up to a slower rate, and
// a stall never made up in a burst.
#include <gtest/gtest.h>

#include <cstdint>

#include "rate_cap.h"

namespace {

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kRate = 65536000;  // a block a millisecond
constexpr uint64_t kMs = 1000000;     // nanoseconds

TEST(RateCap, EachBlockAtItsOwnMoment)
{
    const struct {
        const char *name;
        uint64_t late_ns;       // how late every submission is for its moment
        uint64_t stall_at;      // the block submitted 50 ms late (0: none)
        uint64_t blocks;
        uint64_t span_min_ns;   // from the first submission to the last, at least
        uint64_t span_max_ns;
    } cases[] = {
        // On time: a millisecond apart.
        {"on time", 0, 0, 1001, 1000 * kMs, 1000 * kMs},
        // Woken 0.2 ms late each time: the schedule holds.
        {"late wake-ups", kMs / 5, 0, 1001, 1000 * kMs, 1000 * kMs + kMs / 5},
        // A stall of 50 ms: the blocks after it go on a millisecond apart
        // from it, never faster to make up the time.
        {"a stall", 0, 500, 1001, 1050 * kMs, 1050 * kMs},
    };
    for (const auto &c : cases) {
        RateCap cap(kRate);
        ASSERT_TRUE(cap.capped());
        uint64_t first = 0, last = 0, previous = 0;
        for (uint64_t b = 0; b < c.blocks; ++b) {
            uint64_t now = b == 0 ? 1000 * kMs : cap.next_ns() + c.late_ns;
            if (b == c.stall_at && c.stall_at != 0)
                now += 50 * kMs;
            if (b == 0)
                first = now;
            else
                EXPECT_GE(now - previous, kMs / 2) << c.name << ": block " << b << " in a burst";
            cap.submitted(now, kBlock);
            previous = last = now;
        }
        EXPECT_GE(last - first, c.span_min_ns) << c.name;
        EXPECT_LE(last - first, c.span_max_ns) << c.name;
    }
}

TEST(RateCap, NoCapNeverWaitsAndAShortBlockIsSpacedByItsSize)
{
    RateCap none(0);
    EXPECT_FALSE(none.capped());
    none.submitted(5 * kMs, kBlock);
    EXPECT_LE(none.next_ns(), 5 * kMs);

    RateCap cap(kRate);
    cap.submitted(10 * kMs, kBlock / 4);  // a disk's short last block
    EXPECT_EQ(cap.next_ns(), 10 * kMs + kMs / 4);
    // 18 GB a block at 1 GB/s: 18 s, not a 64-bit overflow.
    RateCap fast(1000000000);
    fast.submitted(0, uint64_t{18} * 1000000000);
    EXPECT_EQ(fast.next_ns(), uint64_t{18} * 1000000000);
}

}  // namespace
