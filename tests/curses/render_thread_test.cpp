// SPDX-License-Identifier: GPL-2.0-or-later
// The render thread against a producer that plays the worker: batches of 20,
// the drain at the stop, and a consumer held back until it is lapped.
#include "render_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "commaprint.h"
#include "offscreen.h"
#include "progress.h"
#include "screen_lock.h"
#include "surface_screen.h"

namespace {

class RenderThread : public ::testing::Test {
 protected:
    void SetUp() override
    {
        ASSERT_TRUE(screen_.ok());
        dev_.capacity = 1ULL << 40;
        ctx_.dev = &dev_;
        ctx_.blk_size = 65536;
    }
    void TearDown() override
    {
        if (rp_ != nullptr) {
            if (running_)
                render_thread_stop(rp_);
            rwtest_render_priv_destroy(rp_);
        }
    }

    void start()
    {
        rp_ = rwtest_render_priv_prepare();
        ASSERT_NE(rp_, nullptr);
        ASSERT_EQ(render_thread_start(rp_), 0);
        running_ = true;
    }
    void stop()
    {
        render_thread_stop(rp_);
        running_ = false;
    }

    // What the worker does for one more block.
    void block_done(uint64_t access_time, int access_errno = 0)
    {
        ctx_.performs_executed += 1;
        ctx_.blk_index += 1;
        ctx_.blk_access_time = access_time;
        ctx_.blk_access_errno = access_errno;
        readtest_cb(&ctx_, rp_);
    }

    // Only the render thread changes these, and only under the screen lock.
    uint64_t counted()
    {
        ScreenGuard guard(screen_lock());
        uint64_t sum = 0;
        for (uint64_t n : rp_->bucket_counts)
            sum += n;
        return sum;
    }
    int glyphs_on_map(wchar_t only = 0)
    {
        ScreenGuard guard(screen_lock());
        WINDOW *vis = rp_->vis.get();
        int n = 0;
        for (int y = 0; y < getmaxy(vis); ++y)
            for (int x = 0; x < getmaxx(vis); ++x) {
                const wchar_t ch = cell_at(vis, y, x).ch;
                if (ch != L' ' && (only == 0 || ch == only))
                    ++n;
            }
        return n;
    }
    bool wait_counted(uint64_t n, bool at_least = false)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (at_least ? counted() < n : counted() != n) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::string log_text()
    {
        std::string text;
        for (int y = 0; y < 2; ++y) {
            for (wchar_t ch : line_text(rp_->w_log.get(), y))
                text += ch < 128 ? static_cast<char>(ch) : '?';
            text += '|';
        }
        return text;
    }

    OffScreen screen_{100, 30};
    rwtest_render_priv *rp_ = nullptr;
    bool running_ = false;
    DP_Dev dev_{};
    DP_ActionCtx ctx_{};
};

TEST_F(RenderThread, RunOfNBlocksDrawsAndCountsEveryBlock)
{
    for (uint64_t n : {1, 2, 19, 20, 21, 22, 41, 777}) {
        ctx_.performs_executed = 0;
        ctx_.blk_index = 0;
        start();
        for (uint64_t i = 0; i < n; ++i)
            block_done(100 + i * 997 % 600000, i == 0 || i % 50 == 7 ? 5 : 0);
        stop();
        EXPECT_EQ(counted(), n) << n << " blocks";
        EXPECT_EQ(glyphs_on_map(), static_cast<int>(n)) << n << " blocks";
        // Blocks 0, 7, 57, ... failed.
        const int failed = 1 + (n > 7 ? static_cast<int>((n - 8) / 50 + 1) : 0);
        EXPECT_EQ(glyphs_on_map(L'x'), failed) << n << " blocks";
        EXPECT_EQ(rp_->bucket_counts[BUCKET_ERROR], static_cast<uint64_t>(failed)) << n;
        char buf[30];
        const std::string lba = commaprint(n * 65536 / 512, buf, sizeof buf);
        const std::wstring expected =
            L"LBA: " + std::wstring(14 - lba.size(), L' ') + std::wstring(lba.begin(), lba.end());
        EXPECT_EQ(line_text(rp_->w_cur_lba.get(), 0), expected);
        rwtest_render_priv_destroy(rp_);
        rp_ = nullptr;
    }
}

TEST_F(RenderThread, DrawsOnlyWholeBatchesUntilTheStop)
{
    start();
    for (int i = 0; i < 19; ++i)
        block_done(100);
    // 19 reports waiting: fewer than a batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(counted(), 0u);
    EXPECT_EQ(glyphs_on_map(), 0);
    block_done(100);
    ASSERT_TRUE(wait_counted(20));
    for (int i = 0; i < 39; ++i)
        block_done(100);
    ASSERT_TRUE(wait_counted(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(counted(), 40u);
    block_done(100);
    ASSERT_TRUE(wait_counted(60));
    for (int i = 0; i < 5; ++i)
        block_done(100);
    stop();
    EXPECT_EQ(counted(), 65u);
}

// The terminal's output blocked (a stalled link, Ctrl+S) holds the render
// thread inside a screen update, under the lock. The worker must go on
// without waiting, and once the output flows again the map must go on too.
TEST_F(RenderThread, HeldBackConsumerSkipsWhatWasOverwrittenAndGoesOn)
{
    start();
    uint64_t blocks = 0;
    {
        ScreenGuard hold(screen_lock());
        for (; blocks < 250000; ++blocks)
            block_done(100);
    }
    // Released: it must notice the lap and keep drawing while the worker runs.
    ASSERT_TRUE(wait_counted(1, true));
    for (int i = 0; i < 30000; ++i, ++blocks)
        block_done(5000);
    stop();

    const uint64_t not_drawn = rp_->blk_report_ring.not_drawn;
    EXPECT_GE(not_drawn, 250000 - BLK_RING_SLOTS);
    EXPECT_EQ(counted() + not_drawn, blocks);
    // Everything after the worker's last lap is drawn: the latest blocks
    // (dark shade) are on the map.
    EXPECT_GT(rp_->bucket_counts[1], 0u);
    char buf[30];
    const std::string count = commaprint(not_drawn, buf, sizeof buf);
    const std::string expected = "Display fell behind: " + count + " blocks not drawn";
    EXPECT_NE(log_text().find(expected), std::string::npos) << "message area: " << log_text();
}

}  // namespace
