// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/badblocks_list.h"

#include <algorithm>
#include <cinttypes>

bool badblocks_block_size_valid(uint64_t fs_block_bytes)
{
    return fs_block_bytes >= 1024 && fs_block_bytes <= 65536 && (fs_block_bytes & (fs_block_bytes - 1)) == 0;
}

bool badblocks_write(FILE *out, const DiskRecord &rec, uint64_t fs_block_bytes)
{
    // Runs are in disk order, but a file-system block larger than a test
    // block can overlap two runs: never name a block twice.
    uint64_t next_unlisted = 0;
    for (const FailedRun &run : rec.failures) {
        const uint64_t first_byte = record_block_offset(rec, run.first_block);
        // The last test block may be short: the run ends at the range's end.
        const uint64_t end_byte = std::min(record_block_offset(rec, run.first_block + run.blocks), rec.end_bytes);
        if (end_byte <= first_byte)
            continue;
        const uint64_t first = std::max(first_byte / fs_block_bytes, next_unlisted);
        const uint64_t last = (end_byte - 1) / fs_block_bytes;
        for (uint64_t b = first; b <= last; ++b)
            if (std::fprintf(out, "%" PRIu64 "\n", b) < 0)
                return false;
        next_unlisted = std::max(next_unlisted, last + 1);
    }
    return true;
}
