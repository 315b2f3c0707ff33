// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/record_device.h"

#include "disks/disk_inventory.h"
#include "record/smart_snapshot.h"

// Fills a record's device from the opened node and the disk inventory; the drive's own SMART
// answer is asked for separately, only when a kept report has a serial or WWN that this leaves
// out.
RecordDevice record_device_of(const BlockDevice &device)
{
    RecordDevice dev;
    dev.path = device.path;
    dev.name = device.name;
    dev.capacity_bytes = device.size_bytes;
    dev.logical_sector_bytes = device.logical_sector_bytes;
    dev.rdev = device.rdev;
    if (device.rdev == 0)
        return dev;
    if (std::optional<DiskInfo> info = disk_inventory_find(device.rdev)) {
        dev.model = info->model.value_or("");
        dev.serial = info->serial;
        dev.wwn = info->wwn;
    }
    return dev;
}


void record_device_identity_from_smart(RecordDevice &dev, const RecordDevice &kept)
{
    // An empty tag counts as none on either side, and a tag the kept report lacks is not missed.
    auto missing = [](const std::optional<std::string> &kept_tag, const std::optional<std::string> &tag) {
        return kept_tag && !kept_tag->empty() && (!tag || tag->empty());
    };
    if (!missing(kept.serial, dev.serial) && !missing(kept.wwn, dev.wwn))
        return;
    // Without a snapshot dev stays as it was.
    const SmartReading reading = smart_read(dev.path);
    if (reading.snapshot)
        record_identity_from_snapshot(dev, *reading.snapshot);
}
