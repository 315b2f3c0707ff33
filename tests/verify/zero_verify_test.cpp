// SPDX-License-Identifier: GPL-2.0-or-later
// The zero-fill and its read-back check, as the unattended --verify runs
// them, over the rig's fault disk: blocks that return other data than was
// written are reported exactly, with the offset of their first wrong byte;
// a disk whose second half wraps onto its first is found out; the disk is
// all zero afterwards, also when the check stops early. The read-back with
// blocks in flight (depths 1, 4, 32, and auto told the depth as the
// zero-fill's probe chose it) gives every block exactly the finding of the
// one-block read-back, in disk order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "libdiskprobe.h"
#include "writers/report_json.h"
#include "report_support.h"
#include "rig.h"
#include "record/disk_record.h"
#include "record/verdict.h"
#include "builtin_actions.h"
#include "context.h"

namespace {

// The read-back's finding for one block, as the callback saw it.
struct Finding {
    uint64_t block;
    int err;
    uint64_t mismatch_at;
    uint64_t stamp_of;
    bool operator==(const Finding &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Finding &f)
{
    return out << "{block " << f.block << " errno " << f.err << " mismatch_at " << f.mismatch_at << " stamp_of "
               << f.stamp_of << "}";
}

// How the read-back's blocks go: kOneBlock without a queue (the interactive
// programs' read-back), else dp_action_set_queue's depth; auto is then told
// kAutoChosen, as the session tells it the zero-fill's choice.
constexpr int kOneBlock = -1;
constexpr int kAutoChosen = 16;
enum class StopBy { callback, interrupt };

struct Pass {
    DiskRecord *rec;
    uint64_t stop_after = UINT64_MAX;  // verify pass: blocks before it is stopped
    StopBy stop_by = StopBy::callback;
    std::vector<Finding> findings;
};

int record_write_step(DP_ActionCtx *ctx, void *priv)
{
    auto *pass = static_cast<Pass *>(priv);
    record_block(*pass->rec, ctx->blk_index - 1, ctx->blk_access_time, ctx->blk_access_errno);
    return 0;
}

int record_verify_step(DP_ActionCtx *ctx, void *priv)
{
    auto *pass = static_cast<Pass *>(priv);
    record_verified_block(*pass->rec, ctx->blk_index - 1, ctx->blk_access_time, ctx->blk_access_errno,
                          ctx->blk_mismatch_at);
    pass->findings.push_back(
        {ctx->blk_index - 1, ctx->blk_access_errno, ctx->blk_mismatch_at, ctx->blk_stamp_of});
    if (pass->rec->verify_blocks_done < pass->stop_after)
        return 0;
    if (pass->stop_by == StopBy::callback)
        return 1;
    ctx->interrupt.store(1, std::memory_order_relaxed);
    return 0;
}

// One action over the whole device on this thread; the loop's result.
int run_pass(const char *action_name, DP_Dev *dev, DP_ProgressCb cb, Pass *pass, int depth = kOneBlock)
{
    DP_ActionCtx *ctx = nullptr;
    if (dp_action_open(libtest::builtin_action(action_name), dev, &ctx) != 0)
        return -1;
    if (depth != kOneBlock) {
        EXPECT_EQ(dp_action_set_queue(ctx, depth, 0), 0);
        if (depth == DP_QUEUE_AUTO) {
            EXPECT_EQ(dp_action_set_queue_depth(ctx, kAutoChosen), 0);
        }
        // Depth 1 is a run without a queue.
        if (depth == 1) {
            EXPECT_EQ(ctx->queued, 0);
        } else {
            EXPECT_EQ(ctx->queue_depth.load(), depth == DP_QUEUE_AUTO ? kAutoChosen : depth);
        }
    }
    const int r = dp_action_perform_loop(ctx, cb, pass);
    dp_action_close(ctx);
    return r;
}

// The zero-fill, then the check over the same blocks, into one record.
struct Verified {
    std::unique_ptr<DiskRecord> rec;
    std::vector<Finding> findings;  // as delivered
};

Verified zero_fill_and_verify(const std::string &device, uint64_t size_bytes, int depth = kOneBlock,
                              uint64_t stop_verify_after = UINT64_MAX, StopBy stop_by = StopBy::callback)
{
    std::string path = device, name = "sdv";
    DP_Dev dev{};
    dev.dev_path = path.data();
    dev.dev_fs_name = name.data();
    dev.capacity = size_bytes;
    auto rec = std::make_unique<DiskRecord>();
    rec->device.path = device;
    rec->test = "write-zeros";
    rec->blocks_total = (size_bytes + rig::kBlock - 1) / rig::kBlock;
    rec->end_bytes = size_bytes;
    rec->verify = true;
    record_start(*rec);
    Pass pass{rec.get(), stop_verify_after, stop_by, {}};
    EXPECT_EQ(run_pass("zerofill", &dev, record_write_step, &pass), 0);
    record_finish(*rec, false);
    record_verify_start(*rec);
    const int verify_result = run_pass("zeroverify", &dev, record_verify_step, &pass, depth);
    EXPECT_EQ(verify_result, stop_verify_after == UINT64_MAX || stop_by == StopBy::interrupt ? 0 : 1);
    record_verify_finish(*rec, stop_verify_after != UINT64_MAX);
    return {std::move(rec), std::move(pass.findings)};
}

constexpr int kDepths[] = {kOneBlock, 1, 4, 32, DP_QUEUE_AUTO};

std::string depth_name(int depth)
{
    return depth == kOneBlock ? "one block" : depth == DP_QUEUE_AUTO ? "auto" : "depth " + std::to_string(depth);
}

// Every block once, in disk order from the first.
void expect_disk_order(const std::vector<Finding> &findings)
{
    for (size_t i = 0; i < findings.size(); ++i)
        EXPECT_EQ(findings[i].block, i);
}

std::map<uint64_t, uint64_t> mismatches_of(const DiskRecord &rec)
{
    std::map<uint64_t, uint64_t> found;
    for (const Mismatch &m : rec.mismatches)
        found[m.block] = m.offset_bytes;
    return found;
}

class ZeroVerify : public ::testing::Test {
protected:
    void SetUp() override
    {
        RIG_REQUIRE(true);
        ASSERT_EQ(dp_init(), 0);
    }
    void TearDown() override { dp_finish(); }
};

constexpr uint64_t BLOCKS = 256;  // more blocks than stamps: most blocks must read back zero
constexpr uint64_t DISK_BYTES = BLOCKS * rig::kBlock;

TEST_F(ZeroVerify, BlocksThatReadBackOtherwiseAreExactlyTheMismatchesAtTheirFirstWrongByte)
{
    struct Case {
        const char *what;
        std::vector<rig::BlockRange> bad;
        std::vector<rig::CorruptRange> corrupt;
        std::map<uint64_t, uint64_t> mismatches;  // block -> offset from the disk's start
        std::vector<uint64_t> failed;             // blocks that could not be written
        std::vector<rig::BlockRange> unreadable = {};  // written, then unreadable
    };
    const uint64_t B = rig::kBlock;
    const Case cases[] = {
        {"a clean disk", {}, {}, {}, {}},
        {"first, odd, unaligned and last bytes of blocks",
         {},
         {{3, 3, 0}, {5, 6, 4099}, {8, 8, 9}, {255, 255, 65535}},
         {{3, 3 * B}, {5, 5 * B + 4099}, {6, 6 * B + 4099}, {8, 8 * B + 9}, {255, 255 * B + 65535}},
         {}},
        {"a bad block among changed ones is an error, not a mismatch",
         {{7, 7}},
         {{6, 8, 100}},
         {{6, 6 * B + 100}, {8, 8 * B + 100}},
         {7}},
        // 128 holds a stamp; among blocks in flight their neighbours read well.
        {"unreadable blocks between changed ones, a stamped one among them",
         {},
         {{30, 30, 1}, {33, 33, 2}},
         {{30, 30 * B + 1}, {33, 33 * B + 2}},
         {31, 32, 127, 128, 129},
         {{31, 32}, {127, 129}}},
    };
    for (const Case &c : cases)
        for (const int depth : kDepths) {
            SCOPED_TRACE(std::string(c.what) + ", " + depth_name(depth));
            rig::FaultyDisk disk(DISK_BYTES, c.bad, {}, {c.corrupt, false, c.unreadable});
            disk.fill_pattern(11);
            const Verified v = zero_fill_and_verify(disk.device(), DISK_BYTES, depth);
            const std::unique_ptr<DiskRecord> &rec = v.rec;

            EXPECT_EQ(rec->verify_blocks_done, BLOCKS);
            expect_disk_order(v.findings);
            // Exactly the faults put there, each with its own answer.
            for (const Finding &f : v.findings) {
                const auto mismatch = c.mismatches.find(f.block);
                const bool failing = std::find(c.failed.begin(), c.failed.end(), f.block) != c.failed.end();
                EXPECT_EQ(f.err, failing ? EIO : 0) << f;
                EXPECT_EQ(f.mismatch_at, mismatch != c.mismatches.end() ? mismatch->second - f.block * B : DP_NO_MISMATCH)
                    << f;
                EXPECT_EQ(f.stamp_of, DP_NO_STAMP) << f;
            }
            EXPECT_EQ(mismatches_of(*rec), c.mismatches);
            EXPECT_EQ(rec->class_counts[CLASS_MISMATCH], c.mismatches.size());
            std::vector<uint64_t> failed;
            for (const FailedRun &run : rec->failures)
                for (uint64_t b = run.first_block; b < run.first_block + run.blocks; ++b)
                    failed.push_back(b);
            EXPECT_EQ(failed, c.failed);

            const VerdictResult verdict = verdict_of(*rec);
            const bool clean = c.mismatches.empty() && c.failed.empty();
            EXPECT_EQ(verdict.verdict, clean ? Verdict::healthy : Verdict::failing);

            // The report names each mismatch with its offset, in disk order
            // among the failed transfers, and keeps to the schema.
            const std::string report = report_json_text(*rec, verdict);
            EXPECT_EQ(report_test::schema_problems(report), "");
            const nlohmann::json j = nlohmann::json::parse(report);
            std::map<uint64_t, uint64_t> reported;
            uint64_t last_offset = 0;
            for (const auto &e : j["errors"]) {
                EXPECT_GE(e["offset"].get<uint64_t>(), last_offset);
                last_offset = e["offset"].get<uint64_t>();
                if (e["kind"] == "mismatch")
                    reported[e["offset"].get<uint64_t>() / B] = e["mismatch_offset"].get<uint64_t>();
                else
                    EXPECT_EQ(e["kind"], "io");
            }
            EXPECT_EQ(reported, c.mismatches);
            EXPECT_EQ(j["classes"]["mismatch"], c.mismatches.size());

            // The check's own stamps are gone again: what the disk keeps is zeros
            // (the corrupt bytes are changed only on their way back).
            if (c.bad.empty()) {
                EXPECT_TRUE(rig::all_zero(disk.backing_file(), DISK_BYTES));
            }
        }
}

TEST_F(ZeroVerify, OnlyARunProbedForItsDepthTakesAnotherRunsChoice)
{
    rig::FaultyDisk disk(DISK_BYTES, {}, {});
    std::string path = disk.device(), name = "sdv";
    DP_Dev dev{};
    dev.dev_path = path.data();
    dev.dev_fs_name = name.data();
    dev.capacity = DISK_BYTES;
    const struct {
        const char *what;
        int queue;  // kOneBlock: none set
        int depth;
    } refused[] = {
        {"no queue", kOneBlock, 4}, {"a fixed depth", 8, 4}, {"auto, depth 0", DP_QUEUE_AUTO, 0},
        {"auto, beyond its deepest step", DP_QUEUE_AUTO, 33}, {"auto, negative", DP_QUEUE_AUTO, -1},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        DP_ActionCtx *ctx = nullptr;
        ASSERT_EQ(dp_action_open(libtest::builtin_action("zeroverify"), &dev, &ctx), 0);
        if (c.queue != kOneBlock) {
            ASSERT_EQ(dp_action_set_queue(ctx, c.queue, 0), 0);
        }
        const int before = ctx->queue_depth.load();
        EXPECT_EQ(dp_action_set_queue_depth(ctx, c.depth), 1);
        EXPECT_EQ(ctx->queue_depth.load(), before);
        EXPECT_EQ(ctx->queue_auto, c.queue == DP_QUEUE_AUTO);
        dp_action_close(ctx);
    }
    // The read-back takes no write cache.
    DP_ActionCtx *ctx = nullptr;
    ASSERT_EQ(dp_action_open(libtest::builtin_action("zeroverify"), &dev, &ctx), 0);
    EXPECT_EQ(dp_action_set_queue(ctx, 4, 1), 1);
    EXPECT_EQ(ctx->queued, 0);
    dp_action_close(ctx);
}

// A counterfeit disk that shows 2N bytes and keeps N: every place it has
// holds zeros after the zero-fill, so zeros alone pass; the check's stamps
// in the second half land on the first, where the read pass finds them.
TEST_F(ZeroVerify, DiskWhoseSecondHalfWrapsOntoTheFirstIsFoundChangedInTheFirstHalf)
{
    std::vector<Finding> one_block;
    for (const int depth : kDepths) {
        SCOPED_TRACE(depth_name(depth));
        rig::FaultyDisk disk(DISK_BYTES, {}, {}, {{}, true});
        disk.fill_pattern(5);
        const Verified v = zero_fill_and_verify(disk.device(), DISK_BYTES, depth);
        const std::unique_ptr<DiskRecord> &rec = v.rec;

        EXPECT_TRUE(rec->failures.empty());
        ASSERT_FALSE(rec->mismatches.empty());
        for (const Mismatch &m : rec->mismatches)
            EXPECT_LT(m.block, BLOCKS / 2) << "block " << m.block;
        // The stamps of the fake half found on the real one name their
        // blocks, as the one-block read-back finds them.
        uint64_t stamps_found = 0;
        for (const Finding &f : v.findings)
            if (f.stamp_of != DP_NO_STAMP) {
                EXPECT_EQ(f.stamp_of, f.block + BLOCKS / 2) << f;
                stamps_found += 1;
            }
        EXPECT_EQ(stamps_found, 32u);  // 64 stamps, every 4th block, half of them fake
        expect_disk_order(v.findings);
        if (depth == kOneBlock)
            one_block = v.findings;
        else
            EXPECT_EQ(v.findings, one_block);
        EXPECT_EQ(verdict_of(*rec).verdict, Verdict::failing);
        EXPECT_TRUE(rig::all_zero(disk.device(), DISK_BYTES));
    }
}

// A stamped block (every 4th here) that refuses writes keeps the zeros it
// held: the check expects zeros there, not the stamp it could not write,
// and the block is failing only as the zero-fill found it.
TEST_F(ZeroVerify, AStampThatCouldNotBeWrittenIsNoMismatchWhereZerosReadBack)
{
    constexpr uint64_t kRefusing = 4;
    for (const int depth : kDepths) {
        SCOPED_TRACE(depth_name(depth));
        rig::ReadBackFaults faults;
        faults.unwritable = {{kRefusing, kRefusing}};
        rig::FaultyDisk disk(DISK_BYTES, {}, {}, faults);
        const Verified v = zero_fill_and_verify(disk.device(), DISK_BYTES, depth);
        ASSERT_EQ(v.findings.size(), BLOCKS);
        for (const Finding &f : v.findings) {
            EXPECT_EQ(f.err, 0) << f;
            EXPECT_EQ(f.mismatch_at, DP_NO_MISMATCH) << f;
        }
        ASSERT_EQ(v.rec->failures.size(), 1u);
        EXPECT_EQ(v.rec->failures[0].first_block, kRefusing);
        EXPECT_FALSE(v.rec->failures[0].read_back);
        EXPECT_TRUE(v.rec->mismatches.empty());
        EXPECT_EQ(v.rec->verify_verified, BLOCKS - 1);
    }
}

// The check stops early (Ctrl+C, or its callback): its stamps beyond the
// stop are zeroed too. With blocks in flight the submitting stops and every
// block already sent is still delivered, in order.
TEST_F(ZeroVerify, CheckStoppedEarlyLeavesTheDiskAllZero)
{
    for (const StopBy stop_by : {StopBy::callback, StopBy::interrupt})
        for (const int depth : kDepths) {
            SCOPED_TRACE(depth_name(depth) + (stop_by == StopBy::callback ? ", callback" : ", interrupt"));
            rig::FaultyDisk disk(DISK_BYTES, {}, {}, {});
            disk.fill_pattern(3);
            const Verified v = zero_fill_and_verify(disk.device(), DISK_BYTES, depth, 10, stop_by);
            const std::unique_ptr<DiskRecord> &rec = v.rec;
            const int in_flight = depth == kOneBlock ? 1 : depth == DP_QUEUE_AUTO ? kAutoChosen : depth;
            // The 10th block's own stop, and up to a window (twice the
            // depth) sent before it.
            EXPECT_GE(rec->verify_blocks_done, 10u);
            EXPECT_LT(rec->verify_blocks_done, 10u + 2 * static_cast<uint64_t>(in_flight));
            if (depth == kOneBlock || depth == 1) {
                EXPECT_EQ(rec->verify_blocks_done, 10u);
            }
            EXPECT_EQ(v.findings.size(), rec->verify_blocks_done);
            expect_disk_order(v.findings);
            EXPECT_TRUE(rec->mismatches.empty());
            EXPECT_EQ(verdict_of(*rec).verdict, Verdict::interrupted);
            EXPECT_TRUE(rig::all_zero(disk.backing_file(), DISK_BYTES));
        }
}

}  // namespace
