// SPDX-License-Identifier: GPL-2.0-or-later
// readtest_cb's current sector, speed and time left, and its reports, with a
// clock the test sets.
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "surface_screen.h"

namespace {

timespec fake_now;
// Counts the calls of the fake clock, so a test can tell which blocks read the time. It is global,
// so SetUp sets it back to 0 for each test.
int clock_reads;

timespec read_fake_clock(void)
{
    ++clock_reads;
    return fake_now;
}

class Progress : public ::testing::Test {
 protected:
    void SetUp() override
    {
        rp_.reset(new rwtest_render_priv());
        // The callback publishes a report into this ring for each block, so the ring must be
        // prepared before the first block_done.
        blk_rep_prepare(&rp_->blk_report_ring);
        // Exactly 10000 blocks of 65536 bytes, or 655360000 bytes, which keeps the expected
        // estimates whole numbers.
        dev_.capacity = 10000 * 65536ULL;
        ctx_.dev = &dev_;
        ctx_.blk_size = 65536;
        clock_reads = 0;
    }

    // The worker's view after block n (1-based) and its callback.
    void block_done(uint64_t n, uint64_t access_time = 100, int access_errno = 0)
    {
        ctx_.performs_executed = n;
        ctx_.blk_index = n;
        ctx_.blk_access_time = access_time;
        ctx_.blk_access_errno = access_errno;
        EXPECT_EQ(readtest_cb_with_clock(&ctx_, rp_.get(), read_fake_clock), 0);
    }

    std::unique_ptr<rwtest_render_priv> rp_;
    DP_Dev dev_{};
    DP_ActionCtx ctx_{};
};

TEST_F(Progress, EstimatesFromTheThousandthBlockOn)
{
    fake_now = {100, 500000000};
    block_done(1);
    EXPECT_EQ(rp_->start_time.tv_sec, 100);
    EXPECT_EQ(clock_reads, 1);

    // Whole seconds only: 8.9 s after the first block count as 8.
    fake_now = {108, 400000000};
    // Block 999 must leave the clock alone: the count of reads stays at the one made for block 1,
    // and both estimates stay 0.
    block_done(999);
    EXPECT_EQ(rp_->avg_processing_speed.load(), 0u);
    EXPECT_EQ(rp_->eta_time.load(), 0u);
    EXPECT_EQ(clock_reads, 1);

    block_done(1000);
    // The elapsed time is 108 - 100 = 8 from tv_sec alone, so the speed is 65536000 / 8 = 8192000
    // bytes per second. The whole disk then takes 80 s, of which 72 are left.
    const uint64_t speed = 1000 * 65536ULL / 8;
    EXPECT_EQ(rp_->avg_processing_speed.load(), speed);
    EXPECT_EQ(rp_->eta_time.load(), dev_.capacity / speed - 8);
    EXPECT_EQ(rp_->eta_time.load(), 72u);
    EXPECT_EQ(rp_->cur_lba.load(), 1000 * 65536ULL / 512);
    EXPECT_EQ(clock_reads, 2);
}

TEST_F(Progress, NoEstimateWhileTheSecondsCountIsUnchanged)
{
    fake_now = {50, 100};
    block_done(1);
    fake_now = {50, 999999999};
    // Both times have tv_sec 50, so the elapsed time is 0 and there is nothing to divide by: the
    // estimates keep their initial 0.
    block_done(1000);
    EXPECT_EQ(rp_->avg_processing_speed.load(), 0u);
    EXPECT_EQ(rp_->eta_time.load(), 0u);
    // A hundredth of a second across a second boundary counts as a second.
    fake_now = {51, 10000000};
    block_done(2000);
    EXPECT_EQ(rp_->avg_processing_speed.load(), 2000 * 65536ULL);
    // 655360000 / 131072000 gives 5 s in all, less the 1 s elapsed: 4.
    EXPECT_EQ(rp_->eta_time.load(), 10000 * 65536ULL / (2000 * 65536ULL) - 1);
}

TEST_F(Progress, CurrentSectorStopsAtTheCapacity)
{
    dev_.capacity = 3 * 65536 + 4096;  // a partial last block
    block_done(1);
    EXPECT_EQ(rp_->cur_lba.load(), 128u);
    block_done(3);
    EXPECT_EQ(rp_->cur_lba.load(), 384u);
    block_done(4);
    // Four full blocks would end at sector 512; the capacity of 200704 bytes limits it to 392.
    EXPECT_EQ(rp_->cur_lba.load(), dev_.capacity / 512);
}

TEST_F(Progress, EveryBlockPublishesOneReport)
{
    block_done(1, 7, 0);
    block_done(2, (1ULL << 32) + 3000, 0);  // only the low 32 bits travel
    block_done(3, 42, 5);
    blk_report_ring *ring = &rp_->blk_report_ring;
    // Blocks count from 1 but reports from 0, so after three blocks the next report to write is 3
    // and the last one popped has seq 2.
    EXPECT_EQ(ring->next_write.load(), 3u);
    blk_report_copy rec;
    ASSERT_TRUE(blk_rep_pop(ring, &rec));
    EXPECT_EQ(rec.seq, 0u);
    EXPECT_EQ(rec.access_time, 7u);
    EXPECT_EQ(rec.access_errno, 0);
    ASSERT_TRUE(blk_rep_pop(ring, &rec));
    EXPECT_EQ(rec.seq, 1u);
    EXPECT_EQ(rec.access_time, 3000u);
    EXPECT_EQ(rec.access_errno, 0);
    ASSERT_TRUE(blk_rep_pop(ring, &rec));
    EXPECT_EQ(rec.seq, 2u);
    EXPECT_EQ(rec.access_time, 42u);
    EXPECT_EQ(rec.access_errno, 5);
    EXPECT_FALSE(blk_rep_pop(ring, &rec));
}

}  // namespace
