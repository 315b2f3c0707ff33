// SPDX-License-Identifier: GPL-2.0-or-later
// The disk inventory read from fixture trees: which entries are disks, what
// each kind of disk tells about itself, and what makes a disk in use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "disks/disk_in_use.h"
#include "disks/disk_inventory.h"
#include "machine_fixture.h"

namespace {

std::vector<std::string> names_of(const std::vector<DiskInfo> &disks)
{
    std::vector<std::string> names;
    for (const DiskInfo &d : disks)
        names.push_back(d.name);
    return names;
}

const DiskInfo *find_named(const std::vector<DiskInfo> &disks, const std::string &name)
{
    for (const DiskInfo &d : disks)
        if (d.name == name)
            return &d;
    return nullptr;
}

TEST(Inventory, ListsWholeDisksOnlyInNaturalOrder)
{
    SysfsFixture tree;
    SmallMachine machine(tree);
    const DiskInventory inventory = disk_inventory(tree.roots());
    ASSERT_EQ(inventory.error, "");
    // No hidden multipath path (nvme0c0n1), no unattached loop (size 0), no partitions.
    const std::vector<std::string> expected = {"dm-0",    "loop0", "mmcblk0", "mmcblk0boot0", "mmcblk0boot1",
                                               "nvme0n1", "sda",   "sdb",     "sdc",          "vda"};
    EXPECT_EQ(names_of(inventory.disks), expected);
}

TEST(Inventory, NaturalOrderComparesNumbersAsNumbers)
{
    SysfsFixture tree;
    for (const char *name : {"sdb", "nvme0n10", "sdaa", "nvme0n2", "sda", "nvme1n1", "loop10", "loop9"})
        tree.add_disk({name, "8:0", 8, ""});
    const std::vector<std::string> expected = {"loop9", "loop10", "nvme0n2", "nvme0n10", "nvme1n1",
                                               "sda",   "sdaa",   "sdb"};
    EXPECT_EQ(names_of(disk_inventory(tree.roots()).disks), expected);
}

// What each kind of disk gives; the JSON and table tests check every field
// of every disk, these the facts that come from different places per kind.
TEST(Inventory, EachKindOfDiskTellsItsIdentity)
{
    SysfsFixture tree;
    SmallMachine machine(tree);
    const std::vector<DiskInfo> disks = disk_inventory(tree.roots()).disks;
    struct Case {
        const char *name;
        std::optional<std::string> model, serial;
        bool is_virtual;
    };
    const Case cases[] = {
        // The controller's (here the subsystem's) text, padding kept.
        {"nvme0n1", "Samsung SSD 980 PRO 1TB                 ", "S5GXNX0T123456A     ", false},
        // The card's name stands for the model; boot areas belong to the same card.
        {"mmcblk0", "DG4016", "0x1a2b3c4d", false},
        {"mmcblk0boot0", "DG4016", "0x1a2b3c4d", false},
        // VPD page 0x80, its blanks dropped; a page that is not 0x80 gives no serial.
        {"sda", "WDC WD40EFRX-68N", "WD-WCC7K1234567", false},
        {"sdb", "ST4000VN008-2DR1", std::nullopt, false},
        {"sdc", "Flash Disk      ", std::nullopt, false},
        // virtio: the serial on the disk entry, no model.
        {"vda", std::nullopt, "QM00001", false},
        {"dm-0", std::nullopt, std::nullopt, true},
        {"loop0", std::nullopt, std::nullopt, true},
    };
    for (const Case &c : cases) {
        const DiskInfo *disk = find_named(disks, c.name);
        ASSERT_NE(disk, nullptr) << c.name;
        EXPECT_EQ(disk->model, c.model) << c.name;
        EXPECT_EQ(disk->serial, c.serial) << c.name;
        EXPECT_EQ(disk->is_virtual, c.is_virtual) << c.name;
        EXPECT_EQ(disk->path, std::string("/dev/") + c.name) << c.name;
    }
}

TEST(Inventory, InUseByMountOfAPartitionSwapOrHolder)
{
    SysfsFixture tree;
    SmallMachine machine(tree);
    const std::vector<DiskInfo> disks = disk_inventory(tree.roots()).disks;
    struct Case {
        const char *name;
        std::optional<std::string> in_use;
    };
    const Case cases[] = {
        {"nvme0n1", "mounted on / (and 1 more)"},   // its two partitions
        {"dm-0", "mounted on /srv/data store"},     // \040 in mountinfo
        {"sda", "held by dm-0"},
        {"sdb", "held by dm-0"},
        {"mmcblk0", "swap on /dev/mmcblk0p1"},      // named only, no node in /dev
        {"mmcblk0boot0", std::nullopt},             // the card's partitions are not its boot areas'
        {"sdc", std::nullopt},
        {"loop0", std::nullopt},
        {"vda", std::nullopt},                      // nothing mounted from a 0:N device names it
    };
    for (const Case &c : cases) {
        const DiskInfo *disk = find_named(disks, c.name);
        ASSERT_NE(disk, nullptr) << c.name;
        EXPECT_EQ(disk->in_use, c.in_use) << c.name;
    }
}

TEST(Inventory, MountAndSwapOrderOfReasons)
{
    SysfsFixture tree;
    FixtureDisk disk{"sda", "8:0", 1000, "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0"};
    const std::string dir = tree.add_disk(disk);
    const std::string part1 = tree.add_partition(dir, "sda1", "8:1", 100);
    tree.add_partition(dir, "sda2", "8:2", 100);
    tree.add_partition(dir, "sda3", "8:3", 100);
    tree.add_holder(part1, tree.add_disk({"md0", "9:0", 100, ""}));
    struct Case {
        const char *what;
        std::string mountinfo, swaps;
        std::optional<std::string> in_use;
    };
    const Case cases[] = {
        {"held only", "", "", "held by md0"},
        {"swap before holders", "", "/dev/sda2 partition 100 0 -2\n", "swap on /dev/sda2"},
        {"mounts before swap", "30 1 8:3 / /home rw - ext4 /dev/sda3 rw\n", "/dev/sda2 partition 100 0 -2\n",
         "mounted on /home"},
        {"the whole disk mounted", "30 1 8:0 / /mnt rw - ext4 /dev/sda rw\n", "", "mounted on /mnt"},
        {"mountinfo with optional tags and a short line", "30 1 8:3 / /x rw shared:1 master:2 - ext4 /dev/sda3 rw\n"
                                                          "31 1 8:2\n",
         "", "mounted on /x"},
        {"swap in a file is not the disk's", "", "/sda2 file 100 0 -2\n", "held by md0"},
    };
    for (const Case &c : cases) {
        tree.set_mountinfo(c.mountinfo);
        tree.set_swaps(c.swaps);
        const DiskInventory inventory = disk_inventory(tree.roots());
        const DiskInfo *found = find_named(inventory.disks, "sda");
        ASSERT_NE(found, nullptr) << c.what;
        EXPECT_EQ(found->in_use, c.in_use) << c.what;
    }
    // Holders of the disk and of its partitions, each named once.
    tree.set_mountinfo("");
    tree.set_swaps("");
    tree.add_holder(dir, tree.add_disk({"dm-3", "253:3", 100, ""}));
    tree.add_holder(dir + "/sda2", "sys/devices/virtual/block/md0");
    const DiskInventory inventory = disk_inventory(tree.roots());
    ASSERT_NE(find_named(inventory.disks, "sda"), nullptr);
    EXPECT_EQ(find_named(inventory.disks, "sda")->in_use, "held by dm-3, md0");
}

// A btrfs mount has an anonymous device number (0:N) in mountinfo; its
// source names the node. A swap node may have another name than the
// kernel's (/dev/mapper/...): the node's number decides.
TEST(Inventory, NodesNamedByPathAreLookedUpInDev)
{
    SysfsFixture tree;
    SmallMachine machine(tree);
    tree.add_disk({"zram0", "251:0", 1024, ""});
    if (::mknod((tree.root() + "/dev/sdc1").c_str(), S_IFBLK | 0600, makedev(8, 33)) != 0)
        GTEST_SKIP() << "mknod: " << std::strerror(errno);
    ASSERT_EQ(::mkdir((tree.root() + "/dev/mapper").c_str(), 0755), 0);
    ASSERT_EQ(::mknod((tree.root() + "/dev/mapper/fast-swap").c_str(), S_IFBLK | 0600, makedev(251, 0)), 0);
    tree.set_mountinfo("40 1 0:45 /@home /mnt/usb rw - btrfs /dev/sdc1 rw,space_cache\n");
    tree.set_swaps("/dev/mapper/fast-swap partition 512 0 100\n");
    const std::vector<DiskInfo> disks = disk_inventory(tree.roots()).disks;
    ASSERT_NE(find_named(disks, "sdc"), nullptr);
    EXPECT_EQ(find_named(disks, "sdc")->in_use, "mounted on /mnt/usb");
    ASSERT_NE(find_named(disks, "zram0"), nullptr);
    EXPECT_EQ(find_named(disks, "zram0")->in_use, "swap on /dev/mapper/fast-swap");
}

TEST(Inventory, SizesSectorSizesAndFlags)
{
    SysfsFixture tree;
    SmallMachine machine(tree);
    const std::vector<DiskInfo> disks = disk_inventory(tree.roots()).disks;
    const DiskInfo *sda = find_named(disks, "sda");
    ASSERT_NE(sda, nullptr);
    EXPECT_EQ(sda->size_bytes, 7814037168ull * 512);  // size is in 512-byte sectors
    EXPECT_EQ(sda->rdev, makedev(8, 0));
    EXPECT_EQ(sda->logical_sector_bytes, 512u);
    EXPECT_EQ(sda->physical_sector_bytes, 4096u);
    EXPECT_EQ(sda->rotational, true);
    EXPECT_EQ(sda->read_only, false);
    EXPECT_EQ(sda->removable, false);
    const DiskInfo *boot0 = find_named(disks, "mmcblk0boot0");
    ASSERT_NE(boot0, nullptr);
    EXPECT_EQ(boot0->read_only, true);
    EXPECT_EQ(find_named(disks, "sdc")->removable, true);
}

// What does not parse is unknown, never a guess; an entry without a size
// or a device number is no disk to offer.
TEST(Inventory, MalformedAttributes)
{
    SysfsFixture tree;
    const std::string odd = tree.add_disk({"sdd", "8:48", 64, "pci0000:00/odd"});
    tree.write(odd + "/queue/logical_block_size", "4k\n");
    tree.remove(odd + "/queue/physical_block_size");
    tree.write(odd + "/queue/rotational", "2\n");
    tree.write(odd + "/ro", "");
    tree.remove(odd + "/removable");
    tree.parent_attr({"sdd", "", 0, "pci0000:00/odd"}, "model", "   \n");
    tree.parent_attr({"sdd", "", 0, "pci0000:00/odd"}, "vpd_pg80", std::string("\0\x80\0\x10" "ABC", 7));
    tree.write(tree.add_disk({"sde", "8:64", 64, ""}) + "/size", "12abc\n");
    tree.remove(tree.add_disk({"sdf", "8:80", 64, ""}) + "/dev");
    tree.write(tree.add_disk({"sdg", "8:96", 64, ""}) + "/dev", "8\n");
    tree.write(tree.add_disk({"sdh", "8:112", 64, ""}) + "/size", "36028797018963968\n");  // bytes overflow 64 bits

    const std::vector<DiskInfo> disks = disk_inventory(tree.roots()).disks;
    EXPECT_EQ(names_of(disks), std::vector<std::string>{"sdd"});
    ASSERT_EQ(disks.size(), 1u);
    const DiskInfo &d = disks[0];
    EXPECT_EQ(d.logical_sector_bytes, std::nullopt);
    EXPECT_EQ(d.physical_sector_bytes, std::nullopt);
    EXPECT_EQ(d.rotational, std::nullopt);
    EXPECT_EQ(d.read_only, std::nullopt);
    EXPECT_EQ(d.removable, std::nullopt);
    EXPECT_EQ(d.model, std::nullopt);   // blank
    EXPECT_EQ(d.serial, std::nullopt);  // VPD page shorter than its length says
    EXPECT_FALSE(d.is_virtual);
}

TEST(Inventory, UnreadableTablesAreErrors)
{
    {
        SysfsFixture tree;
        tree.remove("sys/block");
        const DiskInventory inventory = disk_inventory(tree.roots());
        EXPECT_NE(inventory.error.find("cannot read " + tree.root() + "/sys/block: No such file"), std::string::npos)
            << inventory.error;
    }
    {
        // Without the mount table no disk can be said to be free.
        SysfsFixture tree;
        SmallMachine machine(tree);
        tree.remove("proc/self/mountinfo");
        const DiskInventory inventory = disk_inventory(tree.roots());
        EXPECT_NE(inventory.error.find("mountinfo"), std::string::npos) << inventory.error;
        EXPECT_TRUE(inventory.disks.empty());
    }
    {
        // A kernel without swap has no /proc/swaps.
        SysfsFixture tree;
        SmallMachine machine(tree);
        tree.remove("proc/swaps");
        const DiskInventory inventory = disk_inventory(tree.roots());
        EXPECT_EQ(inventory.error, "");
        EXPECT_EQ(inventory.disks.size(), 10u);
    }
}

TEST(Inventory, FindsOneWholeDiskByDeviceNumber)
{
    SysfsFixture tree;
    SmallMachine machine(tree);
    const std::optional<DiskInfo> nvme = disk_inventory_find(tree.roots(), makedev(259, 0));
    ASSERT_TRUE(nvme);
    EXPECT_EQ(nvme->name, "nvme0n1");
    EXPECT_EQ(nvme->model, "Samsung SSD 980 PRO 1TB                 ");
    EXPECT_EQ(nvme->serial, "S5GXNX0T123456A     ");
    EXPECT_EQ(nvme->logical_sector_bytes, 512u);
    EXPECT_EQ(nvme->in_use, "mounted on / (and 1 more)");
    // Hidden and empty disks are found too: the caller has opened them.
    ASSERT_TRUE(disk_inventory_find(tree.roots(), makedev(259, 3)));
    EXPECT_EQ(disk_inventory_find(tree.roots(), makedev(259, 3))->name, "nvme0c0n1");
    ASSERT_TRUE(disk_inventory_find(tree.roots(), makedev(7, 1)));
    EXPECT_EQ(disk_inventory_find(tree.roots(), makedev(7, 1))->size_bytes, 0u);
    // A partition is not a whole disk; an unknown number is nothing.
    EXPECT_FALSE(disk_inventory_find(tree.roots(), makedev(259, 1)));
    EXPECT_FALSE(disk_inventory_find(tree.roots(), makedev(8, 200)));
}

// The node's path: DEVNAME of uevent, else the kernel name with '/' for
// sysfs's '!'; a DEVNAME that climbs out of /dev is not taken.
TEST(Inventory, PathOfTheNode)
{
    const struct {
        const char *name;
        std::optional<std::string> uevent;
        const char *path;
    } cases[] = {
        {"sda", "MAJOR=8\nMINOR=0\nDEVNAME=sda\nDEVTYPE=disk\n", "/dev/sda"},
        {"cciss!c0d0", "MAJOR=104\nDEVNAME=cciss/c0d0\n", "/dev/cciss/c0d0"},
        {"cciss!c0d1", std::nullopt, "/dev/cciss/c0d1"},
        {"sdz", "DEVNAME=../../etc/passwd\n", "/dev/sdz"},
        {"sdy", "DEVTYPE=disk\nDEVNAME=\n", "/dev/sdy"},
    };
    for (const auto &c : cases) {
        SysfsFixture tree;
        const std::string dir = tree.add_disk({c.name, "8:0", 8, ""});
        if (c.uevent)
            tree.write(dir + "/uevent", *c.uevent);
        else
            tree.remove(dir + "/uevent");
        const std::vector<DiskInfo> disks = disk_inventory(tree.roots()).disks;
        ASSERT_EQ(disks.size(), 1u) << c.name;
        EXPECT_EQ(disks[0].path, c.path) << c.name;
    }
}

// The kernel writes a space, a tab, a newline and a backslash in a mount
// point or a swap file's name as octal escapes; the tables are read with
// those undone, and what is no escape is kept as it is.
TEST(Inventory, OctalEscapesOfTheKernel)
{
    const struct {
        const char *raw, *expected;
    } cases[] = {
        {"/srv/data\\040store", "/srv/data store"},
        {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
        {"/trailing\\04", "/trailing\\04"},   // too short for an escape
        {"/not\\089", "/not\\089"},           // 8 is not octal
        {"/plain", "/plain"},
    };
    SysfsFixture tree;
    std::string mountinfo, swaps;
    int id = 30;
    for (const auto &c : cases) {
        mountinfo += std::to_string(id++) + " 1 8:1 / " + c.raw + " rw - ext4 /dev/sda1 rw\n";
        swaps += std::string(c.raw) + " partition 100 0 -2\n";
    }
    tree.set_mountinfo(mountinfo);
    tree.set_swaps(swaps);
    const UsageTables tables = read_usage_tables(tree.roots());
    EXPECT_EQ(tables.error, "");
    ASSERT_EQ(tables.mounts.size(), std::size(cases));
    ASSERT_EQ(tables.swaps.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(tables.mounts[i].mount_point, cases[i].expected) << cases[i].raw;
        EXPECT_EQ(tables.mounts[i].rdev, makedev(8, 1)) << cases[i].raw;
        EXPECT_EQ(tables.swaps[i].path, cases[i].expected) << cases[i].raw;
    }
}

// A damaged line of the mount table costs that line, not the table; a file
// that does not begin as a mount table is no mount table, and then no disk
// can be said to be free.
TEST(Inventory, ADamagedMountLineIsLeftOut)
{
    SysfsFixture tree;
    tree.set_mountinfo("30 1 8:1 / /a rw - ext4 /dev/sda1 rw\n"
                       "garbage\n"
                       "30 1 8:1\n"
                       "31 1 8:2 / /b rw - ext4 /dev/sda2 rw\n");
    const UsageTables tables = read_usage_tables(tree.roots());
    EXPECT_EQ(tables.error, "");
    ASSERT_EQ(tables.mounts.size(), 2u);
    EXPECT_EQ(tables.mounts[0].mount_point, "/a");
    EXPECT_EQ(tables.mounts[1].mount_point, "/b");

    for (const char *text : {"garbage\n30 1 8:1 / /a rw - ext4 /dev/sda1 rw\n",
                             "/dev/sda1 /a ext4 rw 0 0\n"}) {
        tree.set_mountinfo(text);
        const UsageTables other = read_usage_tables(tree.roots());
        EXPECT_NE(other.error.find("not the kernel's mount table"), std::string::npos) << text;
        EXPECT_TRUE(other.mounts.empty()) << text;
        EXPECT_TRUE(disk_inventory(tree.roots()).disks.empty()) << text;
    }
}

}  // namespace
