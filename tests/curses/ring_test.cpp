// SPDX-License-Identifier: GPL-2.0-or-later
// The report ring on its own: publication order, batches, readiness, and
// what the consumer does once the producer has lapped it.
#include "report_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace {

// Payload derived from the sequence number, so a report read half-old,
// half-new is recognised.
int errno_of(uint64_t seq) { return static_cast<int>(seq % 251); }
uint32_t time_of(uint64_t seq) { return static_cast<uint32_t>(seq * 2654435761ULL); }

volatile int spin_sink;

class Ring : public ::testing::Test {
 protected:
    void SetUp() override
    {
        ring_.reset(new blk_report_ring());
        blk_rep_prepare(ring_.get());
    }
    void produce(uint64_t count)
    {
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t seq = ring_->next_write.load();
            blk_rep_write(ring_.get(), errno_of(seq), time_of(seq));
        }
    }
    // Pops everything there is; checks order and payload.
    uint64_t drain()
    {
        uint64_t taken = 0;
        blk_report_copy rec;
        while (blk_rep_pop(ring_.get(), &rec)) {
            EXPECT_EQ(rec.access_errno, errno_of(rec.seq));
            EXPECT_EQ(rec.access_time, time_of(rec.seq));
            ++taken;
        }
        return taken;
    }

    std::unique_ptr<blk_report_ring> ring_;
};

TEST_F(Ring, PreparedRingIsEmptyAndZeroed)
{
    EXPECT_EQ(ring_->next_write.load(), 0u);
    EXPECT_EQ(ring_->next_read, 0u);
    for (const blk_report &slot : ring_->records) {
        ASSERT_EQ(slot.seq.load(), BLK_REPORT_NONE);
        ASSERT_EQ(slot.access_errno.load(), 0);
        ASSERT_EQ(slot.access_time.load(), 0u);
    }
    blk_report_copy rec;
    EXPECT_FALSE(blk_rep_ready(ring_.get(), 1));
    EXPECT_FALSE(blk_rep_pop(ring_.get(), &rec));
    EXPECT_EQ(blk_rep_skip_lapped(ring_.get(), 0), 0u);
}

// The first block's report is taken like every other: a disk whose block 0
// fails must show it.
TEST_F(Ring, FirstReportIsTaken)
{
    produce(1);
    blk_report_copy rec;
    EXPECT_TRUE(blk_rep_ready(ring_.get(), 1));
    EXPECT_FALSE(blk_rep_ready(ring_.get(), 2));
    ASSERT_TRUE(blk_rep_pop(ring_.get(), &rec));
    EXPECT_EQ(rec.seq, 0u);
    EXPECT_EQ(rec.access_errno, errno_of(0));
    EXPECT_EQ(rec.access_time, time_of(0));
    EXPECT_EQ(ring_->next_read, 1u);
    EXPECT_FALSE(blk_rep_pop(ring_.get(), &rec));
    produce(1);
    ASSERT_TRUE(blk_rep_pop(ring_.get(), &rec));
    EXPECT_EQ(rec.seq, 1u);
    EXPECT_EQ(rec.access_time, time_of(1));
}

TEST_F(Ring, ReadinessCountsFromTheLastReportTaken)
{
    produce(19);  // reports 0..18: 19 waiting
    EXPECT_TRUE(blk_rep_ready(ring_.get(), 19));
    EXPECT_FALSE(blk_rep_ready(ring_.get(), 20));
    produce(1);
    EXPECT_TRUE(blk_rep_ready(ring_.get(), 20));
    EXPECT_FALSE(blk_rep_ready(ring_.get(), 21));
    EXPECT_EQ(drain(), 20u);
    EXPECT_FALSE(blk_rep_ready(ring_.get(), 1));
}

TEST_F(Ring, WrapsAroundInOrder)
{
    uint64_t taken = 0;
    for (int round = 0; round < 7; ++round) {
        produce(45000);
        taken += drain();
    }
    EXPECT_EQ(taken, 7 * 45000u);
    EXPECT_EQ(ring_->next_read, 7 * 45000u);
    EXPECT_EQ(ring_->not_drawn, 0u);
}

TEST_F(Ring, FullRingIsNotYetLapped)
{
    // Reports 1..99999 are held; report 0 has been taken, so the
    // producer's next report (100000) may go into its slot.
    produce(1);
    EXPECT_EQ(drain(), 1u);
    produce(BLK_RING_SLOTS - 1);
    EXPECT_EQ(blk_rep_skip_lapped(ring_.get(), 0), 0u);
    EXPECT_EQ(drain(), BLK_RING_SLOTS - 1);
}

TEST_F(Ring, ReportCaughtBeingOverwrittenIsNotTaken)
{
    // Report 99999 is out, so report 100000 may be going into report 0's
    // slot right now: its seq still matches, but the copy cannot be trusted.
    produce(BLK_RING_SLOTS);
    blk_report_copy rec;
    ASSERT_TRUE(blk_rep_ready(ring_.get(), 1));
    EXPECT_FALSE(blk_rep_pop(ring_.get(), &rec));
    EXPECT_EQ(ring_->next_read, 0u);
    EXPECT_EQ(blk_rep_skip_lapped(ring_.get(), 0), 1u);
    ASSERT_TRUE(blk_rep_pop(ring_.get(), &rec));
    EXPECT_EQ(rec.seq, 1u);
}

TEST_F(Ring, LappedConsumerSkipsToTheOldestSafeReport)
{
    const uint64_t total = 250000;
    produce(total);
    blk_report_copy rec;
    // The report it waits for has been overwritten: nothing is taken...
    EXPECT_FALSE(blk_rep_pop(ring_.get(), &rec));
    EXPECT_FALSE(blk_rep_ready(ring_.get(), 1));
    // ...until it skips ahead.
    const uint64_t skipped = blk_rep_skip_lapped(ring_.get(), 0);
    EXPECT_EQ(skipped, total - BLK_RING_SLOTS + 1);
    EXPECT_EQ(ring_->not_drawn, skipped);
    ASSERT_TRUE(blk_rep_pop(ring_.get(), &rec));
    EXPECT_EQ(rec.seq, total - BLK_RING_SLOTS + 1);
    const uint64_t taken = 1 + drain();
    EXPECT_EQ(taken + skipped, total);
    EXPECT_EQ(blk_rep_skip_lapped(ring_.get(), 0), 0u);
}

TEST_F(Ring, MarginLeavesHeadroomToARunningProducer)
{
    produce(BLK_RING_SLOTS + 5000);
    const uint64_t skipped = blk_rep_skip_lapped(ring_.get(), 1000);
    EXPECT_EQ(skipped, 5000u + 1u + 1000u);
    EXPECT_EQ(ring_->next_read, 5000u + 1u + 1000u);
    // The producer may now write 1000 more before the consumer is lapped again.
    produce(1000);
    EXPECT_EQ(blk_rep_skip_lapped(ring_.get(), 1000), 0u);
    produce(1);
    EXPECT_GT(blk_rep_skip_lapped(ring_.get(), 1000), 0u);
}

// The producer never waits; the consumer is held back now and then so that
// it is lapped while the producer is still writing. Every report taken must
// be whole, in order, and taken plus skipped must be every report.
TEST(RingThreads, ProducerLapsAHeldBackConsumer)
{
    std::unique_ptr<blk_report_ring> ring(new blk_report_ring());
    blk_rep_prepare(ring.get());
    const uint64_t total = 600000;
    std::atomic<bool> consumer_ready{false}, done{false};

    std::thread producer([&] {
        while (!consumer_ready.load(std::memory_order_acquire))
            std::this_thread::yield();
        for (uint64_t seq = 0; seq < total; ++seq) {
            blk_rep_write(ring.get(), errno_of(seq), time_of(seq));
            // A little work per block, as the worker's I/O: a consumer that
            // is not held back keeps up.
            for (int spin = 0; spin < 100; ++spin)
                spin_sink = spin;
        }
        done.store(true, std::memory_order_release);
    });
    consumer_ready.store(true, std::memory_order_release);

    uint64_t taken = 0, next_seq = 0, last_seq = 0, laps = 0, bad = 0;
    blk_report_copy rec;
    for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        if (blk_rep_skip_lapped(ring.get(), finished ? 0 : 1000) != 0)
            ++laps;
        bool any = false;
        while (blk_rep_pop(ring.get(), &rec)) {
            any = true;
            if (rec.seq < next_seq || rec.access_errno != errno_of(rec.seq) ||
                rec.access_time != time_of(rec.seq))
                ++bad;
            last_seq = rec.seq;
            next_seq = rec.seq + 1;
            ++taken;
            // Held back: wait until the producer is more than a ring ahead.
            const uint64_t lapped_at = rec.seq + BLK_RING_SLOTS + 10;
            if (taken % 50000 == 0 && !finished)
                while (!done.load(std::memory_order_acquire) &&
                       ring->next_write.load(std::memory_order_acquire) < lapped_at)
                    std::this_thread::yield();
            if (blk_rep_skip_lapped(ring.get(), 1000) != 0)
                ++laps;
        }
        if (finished && !any && blk_rep_skip_lapped(ring.get(), 0) == 0)
            break;
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(taken + ring->not_drawn, total);
    EXPECT_EQ(last_seq, total - 1);
    // The producer may end before the first hold-back; it is fast enough
    // that on any machine it laps at least once.
    EXPECT_GT(laps, 0u);
}

}  // namespace
