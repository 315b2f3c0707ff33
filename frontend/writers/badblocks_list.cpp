// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/badblocks_list.h"

#include <algorithm>
#include <cinttypes>

bool badblocks_block_size_valid(uint64_t fs_block_bytes)
{
    return fs_block_bytes >= 1024 && fs_block_bytes <= 65536 && (fs_block_bytes & (fs_block_bytes - 1)) == 0;
}

namespace {

// Lists the file-system blocks over bytes [first_byte, end_byte) that are not
// listed yet. Failures come in disk order, but a file-system block larger
// than a test block can overlap two of them: never name a block twice.
class BlockLister {
public:
    BlockLister(FILE *out, uint64_t fs_block_bytes) : out_(out), fs_block_bytes_(fs_block_bytes) {}
    bool list(uint64_t first_byte, uint64_t end_byte)
    {
        if (end_byte <= first_byte)
            return true;
        const uint64_t first = std::max(first_byte / fs_block_bytes_, next_unlisted_);
        const uint64_t last = (end_byte - 1) / fs_block_bytes_;
        for (uint64_t b = first; b <= last; ++b)
            if (std::fprintf(out_, "%" PRIu64 "\n", b) < 0)
                return false;
        next_unlisted_ = std::max(next_unlisted_, last + 1);
        return true;
    }

private:
    FILE *out_;
    uint64_t fs_block_bytes_;
    uint64_t next_unlisted_ = 0;
};

// A narrowed block lists only what holds its failing sectors (nothing when it
// read well sector by sector); any other failing block lists all of itself.
bool list_block(BlockLister &lister, const DiskRecord &rec, uint64_t block, bool read_back)
{
    const NarrowedBlock *narrowed = read_back ? nullptr : record_narrowed(rec, block);
    if (narrowed == nullptr)
        // The last test block may be short: it ends at the range's end.
        return lister.list(record_block_offset(rec, block),
                           std::min(record_block_offset(rec, block + 1), rec.end_bytes));
    const uint64_t sector = record_sector_bytes(rec);
    for (const SectorRun &run : narrowed->sectors)
        if (!lister.list(run.lba * sector, (run.lba + run.count) * sector))
            return false;
    return true;
}

}  // namespace

bool badblocks_write(FILE *out, const DiskRecord &rec, uint64_t fs_block_bytes)
{
    BlockLister lister(out, fs_block_bytes);
    for (const FailedRun &run : rec.failures) {
        if (rec.narrowed.empty()) {
            if (!lister.list(record_block_offset(rec, run.first_block),
                             std::min(record_block_offset(rec, run.first_block + run.blocks), rec.end_bytes)))
                return false;
            continue;
        }
        for (uint64_t b = run.first_block; b < run.first_block + run.blocks; ++b)
            if (!list_block(lister, rec, b, run.read_back))
                return false;
    }
    return true;
}
