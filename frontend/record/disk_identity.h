// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a disk is the disk a kept report describes, before the report
// steers a write or a skip (--resume, --rewrite-failing): every fact both
// sides know must be the same (model, serial, WWN, size, logical sector
// size). A serial or WWN that the report knows and the disk does not give
// now is no match. Where no serial or WWN is known on both sides (loop
// devices, many USB bridges), two disks of one size and model cannot be
// told apart by what they say of themselves: then the kernel name and the
// device number must be the report's as well, or the user must say that
// it is the same disk.
#pragma once

#include <sys/types.h>

#include <string>

#include "record/disk_record.h"

// "" when `disk` (as it is now) is the disk of the report's `kept`, else
// why not, naming both sides: "the report is of ... (serial X), this disk
// has serial Y". `same_disk_said`: the user vouches for a disk that only
// its kernel name and device number could tell apart.
std::string disk_identity_mismatch(const RecordDevice &kept, const RecordDevice &disk, bool same_disk_said);

// "8:16"; and back, false when the text is not MAJOR:MINOR.
std::string disk_device_number_text(dev_t rdev);
bool disk_device_number_parse(const std::string &text, dev_t *rdev);
