// SPDX-License-Identifier: GPL-2.0-or-later
// The zero-fill and its read-back check, as the unattended --verify runs
// them, over the rig's fault disk: blocks that return other data than was
// written are reported exactly, with the offset of their first wrong byte;
// a disk whose second half wraps onto its first is found out; the disk is
// all zero afterwards, also when the check stops early.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libdiskprobe.h"
#include "writers/report_json.h"
#include "report_support.h"
#include "rig.h"
#include "record/disk_record.h"
#include "record/verdict.h"

namespace {

struct Pass {
    DiskRecord *rec;
    uint64_t stop_after = UINT64_MAX;  // verify pass: blocks before the callback stops it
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
    return pass->rec->verify_blocks_done >= pass->stop_after;
}

// One action over the whole device on this thread; the loop's result.
int run_pass(const char *action_name, DP_Dev *dev, DP_ProgressCb cb, Pass *pass)
{
    DP_ActionCtx *ctx = nullptr;
    if (dp_action_open(dp_find_action(action_name), dev, &ctx) != 0)
        return -1;
    const int r = dp_action_perform_loop(ctx, cb, pass);
    dp_action_close(ctx);
    return r;
}

// The zero-fill, then the check over the same blocks, into one record.
std::unique_ptr<DiskRecord> zero_fill_and_verify(const std::string &device, uint64_t size_bytes,
                                                 uint64_t stop_verify_after = UINT64_MAX)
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
    Pass pass{rec.get(), stop_verify_after};
    EXPECT_EQ(run_pass("zerofill", &dev, record_write_step, &pass), 0);
    const int verify_result = run_pass("zeroverify", &dev, record_verify_step, &pass);
    EXPECT_EQ(verify_result, stop_verify_after == UINT64_MAX ? 0 : 1);
    record_finish(*rec, stop_verify_after != UINT64_MAX);
    return rec;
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rig::FaultyDisk disk(DISK_BYTES, c.bad, {}, {c.corrupt, false});
        disk.fill_pattern(11);
        const std::unique_ptr<DiskRecord> rec = zero_fill_and_verify(disk.device(), DISK_BYTES);

        EXPECT_EQ(rec->verify_blocks_done, BLOCKS);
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

// A counterfeit disk that shows 2N bytes and keeps N: every place it has
// holds zeros after the zero-fill, so zeros alone pass; the check's stamps
// in the second half land on the first, where the read pass finds them.
TEST_F(ZeroVerify, DiskWhoseSecondHalfWrapsOntoTheFirstIsFoundChangedInTheFirstHalf)
{
    rig::FaultyDisk disk(DISK_BYTES, {}, {}, {{}, true});
    disk.fill_pattern(5);
    const std::unique_ptr<DiskRecord> rec = zero_fill_and_verify(disk.device(), DISK_BYTES);

    EXPECT_TRUE(rec->failures.empty());
    ASSERT_FALSE(rec->mismatches.empty());
    for (const Mismatch &m : rec->mismatches)
        EXPECT_LT(m.block, BLOCKS / 2) << "block " << m.block;
    EXPECT_EQ(verdict_of(*rec).verdict, Verdict::failing);
    EXPECT_TRUE(rig::all_zero(disk.device(), DISK_BYTES));
}

// The check stops early (Ctrl+C): its stamps beyond the stop are zeroed too.
TEST_F(ZeroVerify, CheckStoppedEarlyLeavesTheDiskAllZero)
{
    rig::FaultyDisk disk(DISK_BYTES, {}, {}, {});
    disk.fill_pattern(3);
    const std::unique_ptr<DiskRecord> rec = zero_fill_and_verify(disk.device(), DISK_BYTES, 10);
    EXPECT_EQ(rec->verify_blocks_done, 10u);
    EXPECT_TRUE(rec->mismatches.empty());
    EXPECT_EQ(verdict_of(*rec).verdict, Verdict::interrupted);
    EXPECT_TRUE(rig::all_zero(disk.backing_file(), DISK_BYTES));
}

}  // namespace
