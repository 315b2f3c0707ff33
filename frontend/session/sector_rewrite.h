// SPDX-License-Identifier: GPL-2.0-or-later
// The rewrite of unreadable sectors: of the sectors that a read test of the
// disk found failing (its report's narrowed blocks), each is read again
// first, and only one whose read still fails is written with zeros and read
// back at once. A drive reallocates a pending sector when it is written
// (SMART attribute 197 falls, 5 may rise); one that still fails to read
// after that is bad for good. A sector that reads well, and every other
// byte of the disk, is left as it was.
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
    uint64_t readable = 0;        // read well now: left as they were, not written
    uint64_t rewritten = 0;       // failed to read, so written with zeros
    uint64_t still_failing = 0;   // of those, sectors that failed to write or to read back
    int first_err = 0;            // the first such failure's errno
};

// The failing sectors of a kept read test, one run per failing run of a
// narrowed block, in disk order; a block named twice gives its sectors
// once. Empty when the report has none (it was not narrowed, or every
// narrowed block read well), and also when the report cannot steer a
// write: *refusal then says why (a run outside its block's own sectors, a
// failing block outside the tested range, counts that contradict the error
// list). *refusal is "" otherwise.
std::vector<RewrittenRun> rewrite_plan(const DiskRecord &report, std::string *refusal);

// Why the disk cannot be the report's disk, or "" when it may be: the same
// size and logical sector size, and the same serial where both know one.
std::string rewrite_disk_mismatch(const RecordDevice &report, const RecordDevice &disk);

// How the rewrite ended.
struct RewriteEnd {
    bool finished = false;  // every run was done to its end
    // A read that failed with an error no write mends (the disk gone, out of
    // memory): the rewrite stopped there, that sector not written.
    int stopped_err = 0;
    uint64_t stopped_lba = 0;
};

// Errors of a read that mean the medium could not give the sector: EIO,
// ENODATA (the block layer's medium error), EILSEQ (its protection
// information), EBADMSG.
bool rewrite_medium_error(int err);

// Through a "sectorfix" run, one sector at a time: reads each run's
// sectors, and writes zeros over one only when its read fails with a
// medium error, then reads it back. A stop ends it after the sector in
// progress.
RewriteEnd rewrite_sectors(DP_ActionCtx *ctx, uint32_t sector_bytes, std::vector<RewrittenRun> &runs,
                           const std::atomic<bool> &stop);
