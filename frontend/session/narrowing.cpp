// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/narrowing.h"

#include <algorithm>

namespace {

// Reads a read test's failing blocks again sector by sector and keeps which sectors fail. The
// blocks come from the record's failed runs, in their order, and neighbouring failing sectors are
// merged into runs as they are found. The interrupt flag is looked at before each sector, so a
// stop ends the work within a block.
bool stopped(const DP_ActionCtx *ctx) { return ctx->interrupt.load(std::memory_order_relaxed) != 0; }

// The failing blocks of the pass (not of a read-back), in disk order, the
// first `limit` of them.
std::vector<uint64_t> blocks_to_narrow(const DiskRecord &rec, uint64_t limit)
{
    std::vector<uint64_t> blocks;
    for (const FailedRun &run : rec.failures) {
        if (run.read_back)
            continue;
        for (uint64_t b = run.first_block; b < run.first_block + run.blocks && blocks.size() < limit; ++b)
            blocks.push_back(b);
    }
    return blocks;
}

void add_failing_sector(NarrowedBlock &found, uint64_t lba, int err)
{
    if (found.err == 0)
        found.err = err;
    // Merging relies on ascending calls: failing sectors 100, 101 and 103 give {100, 2} and {103,
    // 1}.
    if (!found.sectors.empty() && found.sectors.back().lba + found.sectors.back().count == lba)
        found.sectors.back().count += 1;
    else
        found.sectors.push_back({lba, 1});
}

// One block, sector by sector; false when a stop came before its end.
bool narrow_block(DP_ActionCtx *ctx, const DiskRecord &rec, uint64_t block, NarrowedBlock &found)
{
    const uint64_t sector = record_sector_bytes(rec);
    const uint64_t first = record_block_offset(rec, block);
    // The range's last block may be shorter than block_bytes; reading past end_bytes would leave
    // the tested range.
    const uint64_t end = std::min(first + rec.block_bytes, rec.end_bytes);
    found.block = block;
    for (uint64_t offset = first; offset + sector <= end; offset += sector) {
        if (stopped(ctx))
            return false;
        const int err = dp_action_read_at(ctx, offset, static_cast<uint32_t>(sector));
        if (err != 0)
            add_failing_sector(found, offset / sector, err);
    }
    return true;
}

}  // namespace

void narrow_failing_blocks(DP_ActionCtx *ctx, DiskRecord &rec)
{
    if (rec.narrow_limit == 0 || rec.test != "read")
        return;
    const std::vector<uint64_t> blocks = blocks_to_narrow(rec, rec.narrow_limit);
    rec.narrow_total = blocks.size();
    if (blocks.empty())
        return;
    // A signal asked the test to end, not to read on; a disk that went
    // would fail every sector again.
    if (rec.interrupted || stopped(ctx)) {
        rec.not_narrowed = "stopped";
        return;
    }
    if (rec.blocks_not_answering != 0) {
        rec.not_narrowed = "the disk stopped answering";
        return;
    }
    rec.progress_narrowing.store(blocks.size());
    for (uint64_t block : blocks) {
        NarrowedBlock found{};
        if (!narrow_block(ctx, rec, block, found)) {
            rec.narrow_interrupted = true;
            break;
        }
        rec.narrowed.push_back(std::move(found));
        rec.progress_narrowed.store(rec.narrowed.size());
    }
    rec.progress_narrowing.store(0);
}
