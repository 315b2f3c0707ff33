// SPDX-License-Identifier: GPL-2.0-or-later
#include "machine_fixture.h"

namespace {

// SCSI VPD page 0x80: peripheral byte, page code, 16-bit length, serial.
std::string vpd_page(unsigned char page_code, const std::string &serial)
{
    std::string page;
    // Appended as a char, since a "\0" literal would add nothing.
    page += '\0';
    page += static_cast<char>(page_code);
    // The length goes high byte first: a 20-character serial gives 0x00 0x14. Two bytes hold at
    // most 65535.
    page += static_cast<char>(serial.size() >> 8);
    page += static_cast<char>(serial.size() & 0xff);
    return page + serial;
}

}  // namespace

// Fills the caller's tree disk by disk. Descriptor fields are set before add_disk gets the
// descriptor, and the directory it returns is where partitions, holders and extra attributes are
// attached.
SmallMachine::SmallMachine(SysfsFixture &tree)
{
    // The multipath head hangs under the subsystem, which carries model and
    // serial as the controller does; the per-path node is hidden.
    const std::string nvme_dir = tree.add_disk(nvme);
    tree.parent_attr(nvme, "model", "Samsung SSD 980 PRO 1TB                 \n");
    tree.parent_attr(nvme, "serial", "S5GXNX0T123456A     \n");
    tree.add_partition(nvme_dir, "nvme0n1p1", "259:1", 1048576);
    tree.add_partition(nvme_dir, "nvme0n1p2", "259:2", 1952474112);
    // Keeps this path out of the disk list, while a lookup by device number still finds it.
    nvme_path.hidden = '1';
    tree.add_disk(nvme_path);
    tree.parent_attr(nvme_path, "model", "Samsung SSD 980 PRO 1TB                 \n");
    tree.parent_attr(nvme_path, "serial", "S5GXNX0T123456A     \n");

    const std::string mmc_dir = tree.add_disk(mmc);
    tree.parent_attr(mmc, "name", "DG4016\n");
    tree.parent_attr(mmc, "serial", "0x1a2b3c4d\n");
    tree.parent_attr(mmc, "type", "MMC\n");
    tree.add_partition(mmc_dir, "mmcblk0p1", "179:1", 2097152);
    tree.add_partition(mmc_dir, "mmcblk0p2", "179:2", 28678144);
    mmc_boot0.ro = mmc_boot1.ro = '1';
    // The boot areas are disks of their own with no partitions, so the swap on mmcblk0p1 must not
    // mark them in use.
    tree.write(tree.add_disk(mmc_boot0) + "/force_ro", "1\n");
    tree.write(tree.add_disk(mmc_boot1) + "/force_ro", "1\n");

    sata_a.rotational = sata_b.rotational = '1';
    sata_a.physical = sata_b.physical = "4096";
    const std::string sata_a_dir = tree.add_disk(sata_a);
    tree.parent_attr(sata_a, "model", "WDC WD40EFRX-68N\n");
    tree.parent_attr(sata_a, "vendor", "ATA     \n");
    // The five leading blanks are part of the page and its length; the inventory is expected to
    // drop them from the serial.
    tree.parent_attr(sata_a, "vpd_pg80", vpd_page(0x80, "     WD-WCC7K1234567"));
    const std::string sata_b_dir = tree.add_disk(sata_b);
    tree.parent_attr(sata_b, "model", "ST4000VN008-2DR1\n");
    tree.parent_attr(sata_b, "vendor", "ATA     \n");
    // Page code 0x83 (device identification) where 0x80 belongs: not a serial.
    tree.parent_attr(sata_b, "vpd_pg80", vpd_page(0x83, "ZGY12345"));
    const std::string dm_dir = tree.add_disk(dm);
    tree.write(dm_dir + "/dm/name", "vg-data\n");
    // Both disks get the same holder, so each must report "held by dm-0" although no mount line
    // names either.
    tree.add_holder(sata_a_dir, dm_dir);
    tree.add_holder(sata_b_dir, dm_dir);

    usb.rotational = '1';
    usb.removable = '1';
    usb_dir = tree.add_disk(usb);
    tree.parent_attr(usb, "model", "Flash Disk      \n");
    tree.parent_attr(usb, "vendor", "Generic \n");
    tree.add_partition(usb_dir, "sdc1", "8:33", 60435456);

    tree.add_disk(loop_attached);
    tree.write("sys/devices/virtual/block/loop0/loop/backing_file", "/var/lib/images/disk.img\n");
    // Has size 0, so the list leaves it out.
    tree.add_disk(loop_unattached);

    const std::string virtio_dir = tree.add_disk(virtio);
    // Written in the disk's own directory, not through parent_attr as for the other disks.
    tree.write(virtio_dir + "/serial", "QM00001\n");
    tree.parent_attr(virtio, "vendor", "0x1af4\n");

    // Both nvme0n1 partitions are mounted, root first, which gives "mounted on / (and 1 more)".
    // The doubled backslash puts a literal \040 in the table, to be decoded to a space. The 0:N
    // lines must match no disk.
    tree.set_mountinfo(
        "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
        "23 22 259:1 / /boot/efi rw,relatime shared:2 - vfat /dev/nvme0n1p1 rw\n"
        "24 22 253:0 / /srv/data\\040store rw,relatime shared:3 - xfs /dev/mapper/vg-data rw\n"
        "26 22 0:24 / /proc rw,nosuid,nodev,noexec,relatime shared:5 - proc proc rw\n"
        "27 22 0:46 / /tmp rw,nosuid,nodev shared:6 - tmpfs tmpfs rw,size=1024k\n");
    // Sizes are in KiB: the partition's 2097152 sectors are 1048576 KiB, less 4 for the swap
    // header page. The file row must claim no disk.
    tree.set_swaps(
        "/dev/mmcblk0p1                          partition\t1048572\t\t0\t\t-2\n"
        "/swapfile                               file\t\t1048572\t\t0\t\t-3\n");
}
