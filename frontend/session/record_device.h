// SPDX-License-Identifier: GPL-2.0-or-later
// The disk as a record names it, from the node that was opened: the size and
// sector size the device itself gives, and what sysfs says of that very
// device number (model, serial, WWN).
#pragma once

#include "disks/device_path.h"
#include "record/disk_record.h"

RecordDevice record_device_of(const BlockDevice &device);

// The serial and WWN that a kept report knows and sysfs does not give, from
// the drive's own SMART answer (smartctl, up to SMARTCTL_TIMEOUT_MS), for a
// comparison with that report: the report took them from SMART too.
void record_device_identity_from_smart(RecordDevice &dev, const RecordDevice &kept);
