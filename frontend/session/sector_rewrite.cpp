// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/sector_rewrite.h"

#include <errno.h>

#include <algorithm>

namespace {

// The end is exclusive but the text is inclusive: 100 and 108 give "LBA 100-107", 100 and 101 give
// "LBA 100".
std::string lbas_text(uint64_t first, uint64_t end)
{
    return end - first > 1 ? "LBA " + std::to_string(first) + "-" + std::to_string(end - 1)
                           : "LBA " + std::to_string(first);
}

// The failing blocks of the test's own pass.
uint64_t failing_blocks(const DiskRecord &report)
{
    uint64_t blocks = 0;
    for (const FailedRun &run : report.failures)
        blocks += run.blocks;
    return blocks;
}

// The logical sectors [first, end) of one block of the tested range: a
// short last block ends with the range.
std::pair<uint64_t, uint64_t> block_sectors(const DiskRecord &report, uint64_t block)
{
    const uint64_t sector = record_sector_bytes(report);
    const uint64_t first = record_block_offset(report, block);
    uint64_t end = 0;
    // An offset too near 2^64 for a whole block saturates instead of wrapping to a small end; the
    // minimum below then brings it back to the range's end.
    if (__builtin_add_overflow(first, report.block_bytes, &end))
        end = UINT64_MAX;
    end = std::min(end, report.end_bytes);
    // With 512-byte sectors and 65536-byte blocks, a block at byte 131072 has the sectors [256,
    // 384); if the range ends at byte 135168, they are [256, 264).
    return {first / sector, end / sector};
}

// The failing blocks against the range and the counts the report gives.
std::string failures_refusal(const DiskRecord &report)
{
    // Capped at blocks_total, so that a larger count of blocks done does not widen the range a
    // failing block may lie in.
    const uint64_t range_end = report.first_block + std::min(report.blocks_done, report.blocks_total);
    for (const FailedRun &run : report.failures) {
        if (run.read_back)
            return "a read test's report that lists failing blocks of a read-back";
        if (run.first_block < report.first_block || run.first_block + run.blocks > range_end)
            return "it lists failing block " + std::to_string(run.first_block) + ", outside the " +
                   std::to_string(report.blocks_done) + " blocks it tested from block " +
                   std::to_string(report.first_block);
    }
    const uint64_t listed = failing_blocks(report);
    if (listed != report.class_counts[CLASS_ERROR])
        return "it counts " + std::to_string(report.class_counts[CLASS_ERROR]) + " failing blocks and lists " +
               std::to_string(listed);
    return "";
}

// The narrowing's own figures against the blocks whose sectors are listed.
std::string narrowing_refusal(const DiskRecord &report, uint64_t narrowed_blocks)
{
    if (narrowed_blocks == 0)
        return "";
    if (report.narrow_limit == 0)
        return "it lists failing sectors of " + std::to_string(narrowed_blocks) +
               " blocks and says it read none sector by sector";
    // Narrowing stops at its limit: 10 failing blocks with a limit of 4 must give a total of 4 and
    // list 4 blocks, or at most 4 when it was interrupted.
    const uint64_t to_narrow = std::min(failing_blocks(report), report.narrow_limit);
    const bool agrees = report.narrow_total == to_narrow &&
                        (report.narrow_interrupted ? narrowed_blocks <= to_narrow : narrowed_blocks == to_narrow);
    if (!agrees)
        return "it says it read " + std::to_string(report.narrow_total) +
               " failing blocks sector by sector and lists the sectors of " + std::to_string(narrowed_blocks);
    return "";
}

// One block's runs in disk order, those that overlap or touch joined.
std::vector<SectorRun> joined(std::vector<SectorRun> runs)
{
    std::sort(runs.begin(), runs.end(), [](const SectorRun &a, const SectorRun &b) { return a.lba < b.lba; });
    std::vector<SectorRun> out;
    for (const SectorRun &run : runs) {
        // Touching runs join as well: 100+4 and 104+2 become 100+6. The larger end is kept, so a
        // run inside the one before, as 102+3 in 100+10, does not shorten it.
        if (!out.empty() && run.lba <= out.back().lba + out.back().count) {
            const uint64_t end = std::max(out.back().lba + out.back().count, run.lba + run.count);
            out.back().count = end - out.back().lba;
        } else {
            out.push_back(run);
        }
    }
    return out;
}

}  // namespace

// Checks the failing blocks first, then the narrowing's counts, then each run against its own
// block's sectors. One bad entry refuses the whole report, with no partial plan. An empty plan
// with an empty refusal means that no sectors are listed.
std::vector<RewrittenRun> rewrite_plan(const DiskRecord &report, std::string *refusal)
{
    *refusal = failures_refusal(report);
    if (!refusal->empty())
        return {};
    // The loader gives the blocks in disk order; an entry repeated gives its
    // block twice, and its sectors are taken once.
    std::vector<std::pair<uint64_t, std::vector<SectorRun>>> blocks;
    for (const NarrowedBlock &narrowed : report.narrowed) {
        if (blocks.empty() || blocks.back().first != narrowed.block)
            blocks.push_back({narrowed.block, {}});
        std::vector<SectorRun> &runs = blocks.back().second;
        runs.insert(runs.end(), narrowed.sectors.begin(), narrowed.sectors.end());
    }
    *refusal = narrowing_refusal(report, blocks.size());
    if (!refusal->empty())
        return {};
    std::vector<RewrittenRun> plan;
    for (auto &[block, runs] : blocks) {
        const auto [first, end] = block_sectors(report, block);
        // Joined before they are planned, so that a sector listed twice for its block is neither
        // rewritten nor counted twice.
        for (const SectorRun &run : joined(std::move(runs))) {
            // The count is compared with the room left, not added to the LBA, which could
            // overflow; the tests before it keep the subtraction from wrapping. In sectors [256,
            // 384), a run of 8 from 380 is refused, as only 4 are left.
            if (run.lba < first || run.lba >= end || run.count > end - run.lba) {
                // Saturated for the message only: this run has not passed the bounds, so its end
                // may overflow.
                const uint64_t run_end = run.count > UINT64_MAX - run.lba ? UINT64_MAX : run.lba + run.count;
                *refusal = "it lists " + lbas_text(run.lba, run_end) + " as failing sectors of block " +
                           std::to_string(block) + ", whose sectors are " + lbas_text(first, end);
                return {};
            }
            plan.push_back({run});
        }
    }
    return plan;
}

// Size and sector size must be equal, since the plan's LBAs count in sectors of that size. Serials
// are compared only when both sides have one; a missing serial is no mismatch.
std::string rewrite_disk_mismatch(const RecordDevice &report, const RecordDevice &disk)
{
    if (report.capacity_bytes != disk.capacity_bytes)
        return "the report is of a disk of " + std::to_string(report.capacity_bytes) + " bytes, this one has " +
               std::to_string(disk.capacity_bytes);
    if (report.logical_sector_bytes != disk.logical_sector_bytes)
        return "the report is of a disk of " + std::to_string(report.logical_sector_bytes) +
               "-byte sectors, this one has " + std::to_string(disk.logical_sector_bytes);
    if (report.serial && disk.serial && *report.serial != *disk.serial)
        return "the report is of the disk with serial " + *report.serial + ", this one is " + *disk.serial;
    return "";
}

// The errors taken as the sector's own failure, for which rewrite_sectors goes on to write; with
// any other read error it stops.
bool rewrite_medium_error(int err) { return err == EIO || err == ENODATA || err == EILSEQ || err == EBADMSG; }

// Goes through the runs sector by sector, reading each before it may write, and adds to the counts
// in runs as it goes, so they hold what was done even when it returns early.
RewriteEnd rewrite_sectors(DP_ActionCtx *ctx, uint32_t sector_bytes, std::vector<RewrittenRun> &runs,
                           const std::atomic<bool> &stop)
{
    RewriteEnd end;
    for (RewrittenRun &run : runs)
        for (uint64_t lba = run.sectors.lba; lba < run.sectors.lba + run.sectors.count; ++lba) {
            // Looked at between sectors only, so a stop does not come between a write and its
            // read-back; finished is not set.
            if (stop.load(std::memory_order_relaxed))
                return end;
            // sector_bytes must be the sector size the plan's LBAs count in: LBA 157952 is byte
            // 80871424 with 512-byte sectors, and another size would put the zeros elsewhere.
            const uint64_t offset = lba * sector_bytes;
            const int read_err = dp_action_read_at(ctx, offset, sector_bytes);
            // A sector that reads now still has its data, so it is left unwritten.
            if (read_err == 0) {
                run.readable += 1;
                continue;
            }
            // Not a failure of this sector, so nothing is written here or after it; the error and
            // its LBA go back to the caller.
            if (!rewrite_medium_error(read_err)) {
                end.stopped_err = read_err;
                end.stopped_lba = lba;
                return end;
            }
            // The zeros replace whatever the sector held. A failed write skips the read-back and
            // its error is the one kept.
            int err = dp_action_write_zeros_at(ctx, offset, sector_bytes);
            if (err == 0)
                err = dp_action_read_at(ctx, offset, sector_bytes);
            // Counts attempts, failed ones included: a run of 8 with 5 readable and 1 that fails
            // again ends with 3 rewritten and 1 still failing.
            run.rewritten += 1;
            if (err != 0) {
                run.still_failing += 1;
                if (run.first_err == 0)
                    run.first_err = err;
            }
        }
    end.finished = true;
    return end;
}
