// SPDX-License-Identifier: GPL-2.0-or-later
// What the no-answer watchers (the progress line, the checkpoints and live
// metrics) read of a disk's run: the zero-fill's block in flight while it
// writes, the read-back's once that has begun, nothing once the loop that
// ran has ended.
#include <gtest/gtest.h>

#include <time.h>

#include "libdiskprobe.h"
#include "session/multi_runner.h"

namespace {

// A block of `ctx` in flight since `seconds` ago.
void in_flight(DP_ActionCtx &ctx, uint64_t block, double seconds)
{
    timespec now{};
    clock_gettime(DP_CLOCK, &now);
    const uint64_t now_ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    ctx.inflight_block.store(block);
    ctx.inflight_since_ns.store(now_ns - static_cast<uint64_t>(seconds * 1e9));
}

TEST(DiskRunWait, TheWaitOfTheLoopThatRunsIsTheOneWatched)
{
    const struct {
        const char *what;
        bool with_verify;
        bool verifying;       // the read-back has begun
        bool write_finished;  // the zero-fill's loop has ended
        bool verify_finished;
        uint64_t block;       // 0: no wait
        double at_least_s;
    } cases[] = {
        {"writing", true, false, false, false, 7, 5},
        {"a read test, no read-back", false, false, false, false, 7, 5},
        {"between the passes", true, false, true, false, 0, 0},
        {"reading back", true, true, true, false, 40, 9},
        {"read back to the end", true, true, true, true, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DP_ActionCtx write{}, verify{};
        in_flight(write, 7, 5);
        in_flight(verify, 40, 9);
        write.finished.store(c.write_finished);
        verify.finished.store(c.verify_finished);
        DiskRecord rec;
        if (c.verifying)
            rec.progress_verifying.store(1);
        DiskRun run{&write, &rec};
        run.verify_ctx = c.with_verify ? &verify : nullptr;
        uint64_t block = 0;
        int flush = -1;
        const uint64_t waited_us = disk_run_inflight_us(run, &block, &flush);
        EXPECT_EQ(block, c.block);
        if (c.block == 0) {
            EXPECT_EQ(waited_us, 0u);
        } else {
            EXPECT_GE(waited_us, static_cast<uint64_t>(c.at_least_s * 1e6));
            EXPECT_LT(waited_us, static_cast<uint64_t>((c.at_least_s + 60) * 1e6));
            EXPECT_EQ(flush, 0);
        }
    }
}

}  // namespace
