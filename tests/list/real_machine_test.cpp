// SPDX-License-Identifier: GPL-2.0-or-later
// The inventory of this machine: it reads, and what it lists is there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "disks/disk_inventory.h"

namespace {

TEST(RealMachine, EveryListedDiskIsAWholeDiskOfThisMachine)
{
    const DiskInventory inventory = disk_inventory();
    ASSERT_EQ(inventory.error, "");
    for (const DiskInfo &disk : inventory.disks) {
        struct stat st;
        // Another test may have removed its loop device since.
        if (::stat(("/sys/block/" + disk.name).c_str(), &st) != 0 && disk.is_virtual)
            continue;
        ASSERT_EQ(::stat(("/sys/block/" + disk.name).c_str(), &st), 0) << disk.name;
        EXPECT_GT(disk.size_bytes, 0u) << disk.name;
        // Where udev or devtmpfs made the node, it is this disk's.
        if (::stat(disk.path.c_str(), &st) == 0) {
            EXPECT_TRUE(S_ISBLK(st.st_mode)) << disk.path;
            EXPECT_EQ(st.st_rdev, disk.rdev) << disk.path;
        }
        const std::optional<DiskInfo> found = disk_inventory_find(disk.rdev);
        if (!found && disk.is_virtual)
            continue;
        ASSERT_TRUE(found) << disk.name;
        EXPECT_EQ(found->name, disk.name);
        EXPECT_EQ(found->model, disk.model) << disk.name;
        EXPECT_EQ(found->logical_sector_bytes, disk.logical_sector_bytes) << disk.name;
    }
}

}  // namespace
