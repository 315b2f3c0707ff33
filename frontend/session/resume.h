// SPDX-License-Identifier: GPL-2.0-or-later
// A test taken up again from its kept report (a checkpoint left by a lost
// terminal, a kill or a power loss, or the report of an interrupted or
// stopped test), from a report vardo sealed on this machine
// (writers/report_trust.h), on the same disk only (record/disk_identity.h),
// over the same range, from the first block not done; the record then goes
// on from the kept one, so that its counts, failing and slowest blocks,
// percentiles and cells are those of the whole range over all its runs.
#pragma once

#include <optional>
#include <string>

#include "record/disk_record.h"
#include "writers/report_seal.h"

struct ResumePoint {
    DiskRecord kept;  // as the report says, its earlier runs included
    std::string path;  // the report's file, for messages
};

// Reads the report at `path` for a test named `test` ("read" or
// "write-zeros"); none with the reason ("PATH: ...") when it cannot be
// resumed: not vardo's own sealed report (checked with the machine's key
// in key_dir), not a report of this version or the one before, another
// test, nothing left to do (every block done, and read back when --verify
// was asked).
std::optional<ResumePoint> resume_point_load(const std::string &path, const std::string &test,
                                             std::string *error, const std::string &key_dir = SEAL_KEY_DIR);
// The checks of resume_point_load on a report loaded and trusted already
// (writers/report_trust.h).
std::optional<ResumePoint> resume_point_check(ResumePoint point, const std::string &test, std::string *error);
// Whether the report is of a test whose range is done (and read back, when
// --verify was asked): nothing is left to resume.
bool resume_nothing_left(const DiskRecord &kept);

// "" when the new run asks for the read-back (--verify) exactly when the
// kept test did, else why not: a resumed test goes on as it was asked.
std::string resume_verify_mismatch(const ResumePoint &point, bool verify);

// "" when `device` (as the record of the new run describes it) is the disk
// of the kept report, else why not; `same_disk_said`: --same-disk.
std::string resume_disk_mismatch(const ResumePoint &point, const RecordDevice &device, bool same_disk_said);

// The fresh record of the new run (its head filled: device, test, range)
// taken over by the kept figures, to go on at rec.first_block +
// rec.blocks_done. The range must be the kept one.
void resume_record(DiskRecord &rec, ResumePoint point);
