// SPDX-License-Identifier: GPL-2.0-or-later
// A read test through the library's worker thread, as the front ends run
// it, over a disk with injected bad and slow blocks: exactly the bad blocks
// fail, with EIO, the run goes on past them to the last block, and the slow
// block's time is the injected delay. A flush of the write cache that
// does not answer is seen by a watching thread as a block that does not.
// Where io_uring is refused and fewer threads may start than the depth, the
// queued run takes the threads it gets.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "disk_support.h"
#include "rig.h"
#include "syscall_refusal.h"
#include "builtin_actions.h"
#include "worker_loop.h"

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

int count_block(DP_ActionCtx *, void *) { return 0; }

// A zero-fill through the cache at depth 4 on a disk whose flush answers
// 1.5 s late: while the last flush waits, the oldest wait is the flush,
// after the disk's last block; once the run has ended nothing waits.
TEST_F(FaultyReadTest, AFlushThatDoesNotAnswerIsWhatWaits)
{
    const uint64_t blocks = 16;
    rig::ReadBackFaults faults;
    faults.slow_flush_ms = 1500;
    rig::FaultyDisk disk(blocks * kBlock, {}, {}, faults);
    libtest::OwnedDev dev(disk.device(), blocks * kBlock);
    DP_ActionCtx *ctx = nullptr;
    ASSERT_EQ(dp_action_open(libtest::builtin_action("zerofill"), dev.get(), &ctx), 0) << libtest::log_dump();
    ASSERT_EQ(dp_action_set_queue(ctx, 4, 1), 0) << libtest::log_dump();
    pthread_t worker;
    ASSERT_EQ(libtest::start_loop_on_worker(ctx, count_block, nullptr, &worker), 0);
    uint64_t longest_flush_us = 0, flush_block = 0, longest_block_us = 0;
    while (!ctx->finished.load(std::memory_order_acquire)) {
        uint64_t block = UINT64_MAX;
        int flush = 0;
        const uint64_t us = dp_action_inflight_us(ctx, &block, &flush);
        if (flush != 0 && us > longest_flush_us) {
            longest_flush_us = us;
            flush_block = block;
        } else if (flush == 0) {
            longest_block_us = std::max(longest_block_us, us);
        }
        usleep(5000);
    }
    pthread_join(worker, nullptr);
    uint64_t block = UINT64_MAX;
    int flush = 0;
    EXPECT_EQ(dp_action_inflight_us(ctx, &block, &flush), 0u);
    EXPECT_EQ(ctx->flushes, 1u);
    EXPECT_GE(ctx->flush_slowest_us, 1500u * 1000);
    EXPECT_GE(longest_flush_us, 1000u * 1000);
    EXPECT_EQ(flush_block, blocks - 1);
    EXPECT_LT(longest_block_us, 1000u * 1000) << "the flush's wait was taken for a block's";
    dp_action_close(ctx);
}

}  // namespace

namespace {

// io_uring_setup refused with EPERM for this process from now on, as a
// container's seccomp profile refuses it.
bool refuse_io_uring() { return rig::refuse_syscall(__NR_io_uring_setup, EPERM); }

int count_blocks(DP_ActionCtx *, void *blocks)
{
    *static_cast<uint64_t *>(blocks) += 1;
    return 0;
}

// The threads of this process now (a sanitizer runtime may have its own).
size_t threads_now()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        n += 1;
    return n;
}

// In a child of its own: the disk opened as root, then io_uring refused and
// the child a user of no other process (a uid nobody has) allowed its own
// threads and 4 more (RLIMIT_NPROC binds every user but root).
// A read at depth 32 runs on the threads it can start (4, or 3 beside a
// sanitizer's own), not one block at a time. The child's exit status says what it saw.
TEST_F(FaultyReadTest, WithFewThreadsAllowedTheRunTakesTheThreadsItGets)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take a uid of its own";
    constexpr uint64_t blocks = 64;
    rig::TestDisk disk(blocks * kBlock);
    libtest::OwnedDev dev(disk.device(), blocks * kBlock);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DP_ActionCtx *ctx = nullptr;
        if (dp_action_open(libtest::builtin_action("readtest"), dev.get(), &ctx) != 0)
            std::_Exit(10);
        const uid_t lone = 2000000000u + static_cast<uid_t>(getpid() % 100000);
        const rlim_t allowed = threads_now() + 4;
        const rlimit four_more = {allowed, allowed};
        const sched_param normal{};
        if (sched_setscheduler(0, SCHED_OTHER, &normal) != 0 || !refuse_io_uring() ||
            setresuid(lone, lone, lone) != 0 || setrlimit(RLIMIT_NPROC, &four_more) != 0)
            std::_Exit(11);
        if (dp_action_set_queue(ctx, 32, 0) != 0)
            std::_Exit(12);
        uint64_t seen = 0;
        if (dp_action_perform_loop(ctx, count_blocks, &seen) != 0 || seen != blocks)
            std::_Exit(13);
        if (ctx->queue_engine.load() != DP_ENGINE_THREADS)
            std::_Exit(14);
        const int depth = ctx->queue_depth.load();
        dp_action_close(ctx);
        // A sanitizer's runtime may start a thread of its own in the child,
        // taking one of the four.
        std::_Exit(depth >= 3 && depth <= 4 ? 0 : 20 + std::min(depth, 99));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-14: a step failed; 20 + N: depth N";
}

}  // namespace
