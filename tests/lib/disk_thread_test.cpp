// SPDX-License-Identifier: GPL-2.0-or-later
// A read test through the library's worker thread, as the front ends run
// it, over a disk with injected bad and slow blocks: exactly the bad blocks
// fail, with EIO, the run goes on past them to the last block, and the slow
// block's time is the injected delay.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "disk_support.h"
#include "rig.h"

using libtest::LibTest;
using libtest::RunOptions;
using libtest::RunRecord;
using rig::kBlock;

namespace {

class FaultyReadTest : public LibTest {
protected:
    void SetUp() override
    {
        RIG_REQUIRE(true);
        LibTest::SetUp();
    }
};

TEST_F(FaultyReadTest, ReportsExactlyTheInjectedBadBlocksAndTheSlowBlocksDelay)
{
    const uint64_t blocks = 64;
    const uint64_t capacity = blocks * kBlock;
    const uint64_t slow_block = 20;
    const unsigned delay_ms = 150;
    const std::set<uint64_t> bad = {5, 6, 7, 40, 41};
    rig::FaultyDisk disk(capacity, {{5, 7}, {40, 41}}, {{slow_block, slow_block, delay_ms}});
    disk.fill_pattern(42);
    const std::string content = libtest::read_file(disk.backing_file(), capacity);

    RunOptions options;
    options.content = &content;
    options.detached = true;
    RunRecord run = libtest::run_action("readtest", disk.device(), capacity, options);

    ASSERT_EQ(run.open_result, 0) << libtest::log_dump();
    EXPECT_EQ(run.finished, 1);
    EXPECT_EQ(run.blks_total, blocks);
    EXPECT_EQ(run.performs_executed, blocks);
    ASSERT_EQ(run.blocks.size(), blocks);
    uint64_t slowest_other = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        const libtest::BlockSeen &b = run.blocks[i];
        EXPECT_EQ(b.blk_index, i + 1);
        if (bad.count(i) != 0) {
            EXPECT_EQ(b.error, EIO);
        } else {
            EXPECT_EQ(b.error, 0);
            // The block after a bad one is read from its own place.
            EXPECT_TRUE(b.content_ok);
        }
        if (i != slow_block)
            slowest_other = std::max(slowest_other, b.time_us);
    }
    const uint64_t slow_us = run.blocks[slow_block].time_us;
    const uint64_t delay_us = delay_ms * 1000ull;
    EXPECT_GE(slow_us, delay_us);
    EXPECT_LE(slow_us, delay_us + delay_us / 10);
    EXPECT_LT(slowest_other, delay_us / 2);
    RecordProperty("slow_block_us", std::to_string(slow_us));
    RecordProperty("slowest_other_block_us", std::to_string(slowest_other));
    std::printf("slow block: %llu us for an injected %llu us (+%.1f%%); slowest other block: "
                "%llu us\n",
                static_cast<unsigned long long>(slow_us), static_cast<unsigned long long>(delay_us),
                100.0 * (static_cast<double>(slow_us) - static_cast<double>(delay_us)) /
                    static_cast<double>(delay_us),
                static_cast<unsigned long long>(slowest_other));
    // Nothing to say as root: the worker got its priority, no block stopped the run.
    if (geteuid() == 0) {
        EXPECT_TRUE(libtest::log_lines().empty()) << libtest::log_dump();
    }
}

}  // namespace
