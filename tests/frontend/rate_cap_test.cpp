// SPDX-License-Identifier: GPL-2.0-or-later
// --max-rate's pace as the loop asks the gate: each block at its own
// moment from the one before, the wake-up latencies of a waiting loop not
// adding up to a slower rate, and a stall never made up in a burst.
#include <gtest/gtest.h>

#include <cstdint>

#include "session/rate_cap.h"

namespace {

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kRate = 65536000;  // a block a millisecond
constexpr uint64_t kMs = 1000000;     // nanoseconds

// The loop: asks, waits as long as answered (late by late_ns), asks again
// until the answer is 0; the moment each block went.
std::vector<uint64_t> moments(RateCap &cap, uint64_t blocks, uint64_t late_ns, uint64_t stall_at)
{
    std::vector<uint64_t> went;
    uint64_t now = 1000 * kMs;
    for (uint64_t b = 0; b < blocks; ++b) {
        if (b == stall_at && stall_at != 0)
            now += 50 * kMs;  // the disk held the loop up
        for (uint64_t wait_us; (wait_us = cap.ask_at(now, b)) != 0;)
            now += wait_us * 1000 + late_ns;
        went.push_back(now);
    }
    return went;
}

TEST(RateCap, EachBlockAtItsOwnMoment)
{
    const struct {
        const char *name;
        uint64_t late_ns;                   // how late every wake-up is
        uint64_t stall_at;                  // the block held up 50 ms (0: none)
        uint64_t span_min_ns, span_max_ns;  // from the first block's moment to the 1001st
    } cases[] = {
        {"on time", 0, 0, 1000 * kMs, 1000 * kMs},
        // Woken 0.2 ms late each time: the schedule holds.
        {"late wake-ups", kMs / 5, 0, 1000 * kMs, 1000 * kMs + kMs / 5},
        // Later than a block's spacing, within the catch-up: it still holds.
        {"wake-ups later than a block", kMs * 3 / 2, 0, 1000 * kMs, 1000 * kMs + 2 * kMs},
        // The loop held up 50 ms after block 499 went (49 ms past block
        // 500's moment): the blocks after it go on a millisecond apart from
        // it, never faster to make up the time.
        {"a stall", 0, 500, 1049 * kMs, 1049 * kMs},
    };
    for (const auto &c : cases) {
        RateCap cap(kRate, kBlock, 2000 * kBlock);
        ASSERT_TRUE(cap.capped());
        const std::vector<uint64_t> went = moments(cap, 1001, c.late_ns, c.stall_at);
        // Over any ten blocks at most the catch-up ahead of the rate: no
        // burst of more.
        constexpr size_t kWindow = 10;
        for (size_t b = kWindow; b < went.size(); ++b)
            EXPECT_GE(went[b] - went[b - kWindow], kWindow * kMs - RATE_CAP_CATCH_UP_NS)
                << c.name << ": blocks " << b - kWindow << "-" << b << " in a burst";
        EXPECT_GE(went.back() - went.front(), c.span_min_ns) << c.name;
        EXPECT_LE(went.back() - went.front(), c.span_max_ns) << c.name;
    }
}

TEST(RateCap, NoCapNeverWaitsAndTheShortLastBlockIsSpacedByItsBytes)
{
    RateCap none(0, kBlock, 10 * kBlock);
    EXPECT_FALSE(none.capped());
    EXPECT_EQ(none.ask_at(5 * kMs, 0), 0u);
    EXPECT_EQ(none.ask_at(5 * kMs, 1), 0u);

    // Ten blocks and a quarter: the last one is 16 KiB.
    RateCap cap(kRate, kBlock, 10 * kBlock + kBlock / 4);
    EXPECT_EQ(cap.ask_at(10 * kMs, 10), 0u);
    EXPECT_EQ(cap.next_ns(), 10 * kMs + kMs / 4);
    EXPECT_EQ(cap.ask_at(10 * kMs, 11), 250u) << "microseconds, rounded up";
    // 18 GB at 1 GB/s: 18 s, not a 64-bit overflow.
    RateCap fast(1000000000, uint64_t{18} * 1000000000, uint64_t{36} * 1000000000);
    EXPECT_EQ(fast.ask_at(0, 0), 0u);
    EXPECT_EQ(fast.next_ns(), uint64_t{18} * 1000000000);
}

}  // namespace
