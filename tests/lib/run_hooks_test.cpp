// SPDX-License-Identifier: GPL-2.0-or-later
// The hooks a front end puts on a run, over loop devices, one block at a
// time and with blocks in flight: the submission gate's wait is in no
// block's time and in the run's count, and an interrupt ends it at once; a
// writing action's fill puts each block's own data on the disk, also when
// several blocks are in flight.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "disk_support.h"
#include "rig.h"

using libtest::LibTest;
using rig::kBlock;

namespace {

class RunHooksTest : public LibTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        RIG_REQUIRE(false);
        LibTest::SetUp();
    }
};

struct Seen {
    std::vector<uint64_t> blocks;
    std::vector<uint64_t> times_us;
};

int note_block(DP_ActionCtx *ctx, void *priv)
{
    auto *seen = static_cast<Seen *>(priv);
    seen->blocks.push_back(ctx->blk_index - 1);
    seen->times_us.push_back(ctx->blk_access_time);
    return 0;
}

// Holds block `at` back for `wait_us` the first time it is asked about it.
struct OneWait {
    uint64_t at;
    uint64_t wait_us;
    std::atomic<int> asked_at{0};
    std::atomic<int> asked{0};
};

uint64_t wait_once(void *priv, uint64_t block)
{
    auto *gate = static_cast<OneWait *>(priv);
    gate->asked.fetch_add(1);
    if (block != gate->at)
        return 0;
    return gate->asked_at.fetch_add(1) == 0 ? gate->wait_us : 0;
}

DP_ActionCtx *open_run(DP_Action *action, DP_Dev *dev, int depth)
{
    DP_ActionCtx *ctx = nullptr;
    if (dp_action_open(action, dev, &ctx) != 0)
        return nullptr;
    if (depth != 1 && dp_action_set_queue(ctx, depth, 0) != 0) {
        dp_action_close(ctx);
        return nullptr;
    }
    return ctx;
}

// Block 8 answers 100 ms late and is still in flight (with blocks in
// flight) while the gate holds block 9 back for 400 ms: its time is its
// own 100 ms, none of the wait.
TEST_P(RunHooksTest, TheGateWaitIsCountedAndInNoBlocksTime)
{
    RIG_REQUIRE(true);
    const uint64_t blocks = 32;
    const uint64_t slow = 8;
    rig::FaultyDisk disk(blocks * kBlock, {}, {{slow, slow, 100}});
    libtest::OwnedDev dev(disk.device(), blocks * kBlock);
    DP_ActionCtx *ctx = open_run(&dp_readtest, dev.get(), GetParam());
    ASSERT_NE(ctx, nullptr) << libtest::log_dump();
    OneWait gate{.at = slow + 1, .wait_us = 400000};
    ASSERT_EQ(dp_action_set_gate(ctx, wait_once, &gate), 0);
    Seen seen;
    EXPECT_EQ(dp_action_perform_loop(ctx, note_block, &seen), 0) << libtest::log_dump();
    ASSERT_EQ(seen.blocks.size(), blocks);
    for (uint64_t i = 0; i < blocks; ++i) {
        EXPECT_EQ(seen.blocks[i], i);
        EXPECT_LT(seen.times_us[i], i == slow ? 250000u : 80000u) << "block " << i;
    }
    // In company its service time may begin at a completion just after its
    // submission, a little after the delay began.
    EXPECT_GE(seen.times_us[slow], 90000u);
    // Every block asked once, the held one once more after its wait.
    EXPECT_EQ(gate.asked.load(), static_cast<int>(blocks) + 1);
    EXPECT_EQ(ctx->gate_waits.load(), 1u);
    EXPECT_GE(ctx->gate_waited_us.load(), 400000u);
    EXPECT_LT(ctx->gate_waited_us.load(), 550000u);
    dp_action_close(ctx);
}

TEST_P(RunHooksTest, AnInterruptEndsTheGateWaitAndNothingMoreIsSubmitted)
{
    const uint64_t blocks = 32;
    rig::TestDisk disk(blocks * kBlock);
    libtest::OwnedDev dev(disk.device(), blocks * kBlock);
    DP_ActionCtx *ctx = open_run(&dp_readtest, dev.get(), GetParam());
    ASSERT_NE(ctx, nullptr) << libtest::log_dump();
    OneWait gate{.at = 5, .wait_us = 30000000};
    ASSERT_EQ(dp_action_set_gate(ctx, wait_once, &gate), 0);
    std::thread stopper([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ctx->interrupt.store(1, std::memory_order_relaxed);
    });
    Seen seen;
    const auto t0 = std::chrono::steady_clock::now();
    (void)dp_action_perform_loop(ctx, note_block, &seen);
    const auto took = std::chrono::steady_clock::now() - t0;
    stopper.join();
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(seen.blocks.size(), 5u);
    EXPECT_EQ(ctx->gate_waits.load(), 1u);
    EXPECT_LT(ctx->gate_waited_us.load(), 2000000u);
    dp_action_close(ctx);
}

// Each block's first word is its number and the rest its number's byte.
void number_the_block(DP_ActionCtx *, uint64_t block, void *buf, uint64_t bytes)
{
    std::memset(buf, static_cast<int>(block & 0xff) ^ 0x5a, bytes);
    std::memcpy(buf, &block, sizeof block);
}

TEST_P(RunHooksTest, AFilledWriteLeavesEachBlocksOwnDataOnTheDisk)
{
    const uint64_t blocks = 40;
    const uint64_t capacity = blocks * kBlock - 512;  // a partial last block
    rig::TestDisk disk(capacity);
    libtest::OwnedDev dev(disk.device(), capacity);
    DP_Action numbered = dp_zerofill;
    numbered.fill = number_the_block;
    DP_ActionCtx *ctx = open_run(&numbered, dev.get(), GetParam());
    ASSERT_NE(ctx, nullptr) << libtest::log_dump();
    Seen seen;
    EXPECT_EQ(dp_action_perform_loop(ctx, note_block, &seen), 0) << libtest::log_dump();
    EXPECT_EQ(seen.blocks.size(), blocks);
    dp_action_close(ctx);
    const std::string content = libtest::read_file(disk.backing_file(), capacity);
    ASSERT_EQ(content.size(), capacity);
    std::string expected(kBlock, '\0');
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint64_t bytes = std::min<uint64_t>(kBlock, capacity - b * kBlock);
        number_the_block(nullptr, b, expected.data(), bytes);
        EXPECT_EQ(content.compare(b * kBlock, bytes, expected, 0, bytes), 0) << "block " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, RunHooksTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int> &p) { return "depth" + std::to_string(p.param); });

}  // namespace
