// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/record_device.h"

#include "disks/disk_inventory.h"

// Takes path, name and sizes from the opened device, and its identity from the inventory by device
// number.
RecordDevice record_device_of(const BlockDevice &device)
{
    RecordDevice dev;
    dev.path = device.path;
    dev.name = device.name;
    dev.capacity_bytes = device.size_bytes;
    dev.logical_sector_bytes = device.logical_sector_bytes;
    if (device.rdev == 0)
        return dev;
    // A disk the inventory does not find keeps its identity fields unset.
    if (std::optional<DiskInfo> info = disk_inventory_find(device.rdev)) {
        dev.model = info->model.value_or("");
        dev.serial = info->serial;
        dev.wwn = info->wwn;
    }
    return dev;
}

