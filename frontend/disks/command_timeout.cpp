// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/command_timeout.h"

// Looks the disk up by device number; number 0, no match, or a missing or zero timeout leaves the
// default: 30 s becomes 30000000.
uint64_t disk_command_timeout_us(const InventoryRoots &roots, dev_t rdev)
{
    uint64_t seconds = DISK_COMMAND_TIMEOUT_DEFAULT_S;
    if (rdev != 0)
        if (const std::optional<DiskInfo> disk = disk_inventory_find(roots, rdev))
            if (disk->command_timeout_s && *disk->command_timeout_s != 0)
                seconds = *disk->command_timeout_s;
    return seconds * 1000000;
}
