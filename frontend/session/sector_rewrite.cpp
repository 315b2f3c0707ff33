// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/sector_rewrite.h"

std::vector<RewrittenRun> rewrite_plan(const DiskRecord &report)
{
    std::vector<RewrittenRun> runs;
    for (const NarrowedBlock &block : report.narrowed)
        for (const SectorRun &sectors : block.sectors)
            runs.push_back({sectors});
    return runs;
}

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

bool rewrite_sectors(DP_ActionCtx *ctx, uint32_t sector_bytes, std::vector<RewrittenRun> &runs,
                     const std::atomic<bool> &stop)
{
    for (RewrittenRun &run : runs)
        for (uint64_t lba = run.sectors.lba; lba < run.sectors.lba + run.sectors.count; ++lba) {
            if (stop.load(std::memory_order_relaxed))
                return false;
            const uint64_t offset = lba * sector_bytes;
            int err = dp_action_write_zeros_at(ctx, offset, sector_bytes);
            if (err == 0)
                err = dp_action_read_at(ctx, offset, sector_bytes);
            run.rewritten += 1;
            if (err != 0) {
                run.still_failing += 1;
                if (run.first_err == 0)
                    run.first_err = err;
            }
        }
    return true;
}
