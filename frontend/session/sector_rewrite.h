// SPDX-License-Identifier: GPL-2.0-or-later
// The rewrite of unreadable sectors: zeros written over exactly the sectors
// that a read test of the disk found failing (its report's narrowed
// blocks), each read back at once. A drive reallocates a pending sector
// when it is written (SMART attribute 197 falls, 5 may rise); one that
// still fails to read after that is bad for good. Every other byte of the
// disk is left as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "libdiskprobe.h"
#include "record/disk_record.h"

// One run of failing sectors of the report and what the rewrite did to it.
struct RewrittenRun {
    SectorRun sectors;            // in the device's logical sectors
    uint64_t rewritten = 0;       // sectors written (all of the run unless stopped)
    uint64_t still_failing = 0;   // of those, sectors that failed to write or to read back
    int first_err = 0;            // the first such failure's errno
};

// The failing sectors of a kept read test, in disk order; empty when the
// report has none (it was not narrowed, or every narrowed block read well).
std::vector<RewrittenRun> rewrite_plan(const DiskRecord &report);

// Why the disk cannot be the report's disk, or "" when it may be: the same
// size and logical sector size, and the same serial where both know one.
std::string rewrite_disk_mismatch(const RecordDevice &report, const RecordDevice &disk);

// Writes zeros over each run's sectors, one sector at a time, and reads each
// back, through a "sectorfix" run; a stop ends it after the sector in
// progress. Whether every run was done to its end.
bool rewrite_sectors(DP_ActionCtx *ctx, uint32_t sector_bytes, std::vector<RewrittenRun> &runs,
                     const std::atomic<bool> &stop);
