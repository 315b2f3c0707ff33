// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/disk_inventory.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "disks/disk_in_use.h"
#include "disks/sysfs_read.h"
#include "base/errno_text.h"

namespace {

// Builds disk records from the sysfs folders under block/, leaving unreadable optional attributes
// as std::nullopt. A listing reads the mount and swap tables once, then reads each entry and works
// out from the disk and its partitions why it is in use, and sorts the result by name. A lookup by
// device number compares the entries' dev attributes first and reads the rest just for the match.
// The usage step relies on the name and number that reading the disk has filled in.
std::optional<std::string> known_text(std::optional<std::string> text)
{
    if (!text || text->find_first_not_of(" \t\n\r") == std::string::npos)
        return std::nullopt;
    return text;
}

// A value above 4294967295 counts as unknown rather than being cut to its low 32 bits.
std::optional<uint32_t> read_attr_u32(const std::string &path)
{
    const std::optional<uint64_t> value = read_attr_u64(path);
    if (!value || *value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<dev_t> read_device_number(const std::string &disk_dir)
{
    const std::optional<std::string> text = read_attr_text(disk_dir + "/dev");
    return text ? parse_device_number(*text) : std::nullopt;
}

// The node's name below /dev: DEVNAME of the uevent file, else the kernel
// name with '/' for the '!' that sysfs writes for a subfolder.
std::string device_node_name(const std::string &disk_dir, const std::string &name)
{
    if (const std::optional<std::string> uevent = read_attr_text(disk_dir + "/uevent")) {
        size_t at = 0;
        while (at < uevent->size()) {
            size_t end = uevent->find('\n', at);
            if (end == std::string::npos)
                end = uevent->size();
            const std::string line = uevent->substr(at, end - at);
            // "DEVNAME=" is 8 characters, so "DEVNAME=sda" yields "sda" and an empty value is
            // passed over. A line with ".." is refused as well, since the caller puts "/dev/" in
            // front and the path must stay below it.
            if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8 && line.find("..") == std::string::npos)
                return line.substr(8);
            at = end + 1;
        }
    }
    std::string node = name;
    std::replace(node.begin(), node.end(), '!', '/');
    return node;
}

// The unit serial number of SCSI VPD page 0x80 (device/vpd_pg80, binary):
// byte 1 the page code, bytes 2..3 the length (big-endian), then ASCII,
// often padded with blanks on either side. Anything else is not trusted.
std::optional<std::string> vpd_serial(const std::string &path)
{
    const std::optional<std::string> page = read_small_file(path, 4096);
    if (!page || page->size() < 4 || static_cast<unsigned char>((*page)[1]) != 0x80)
        return std::nullopt;
    // The casts keep a byte of 0x80 or more from being sign-extended. Bytes 0x00 0x14 give a
    // length of 20, so the page must hold at least 24 bytes.
    const size_t length = (static_cast<unsigned char>((*page)[2]) << 8) | static_cast<unsigned char>((*page)[3]);
    if (length == 0 || 4 + length > page->size())
        return std::nullopt;
    std::string serial = page->substr(4, length);
    // Trailing NULs go first, because the check below refuses whatever is not printable ASCII.
    while (!serial.empty() && serial.back() == '\0')
        serial.pop_back();
    if (!std::all_of(serial.begin(), serial.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
        return std::nullopt;
    const size_t first = serial.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::nullopt;
    return trim_trailing_blanks(serial.substr(first));
}

// NVMe: `device` is the controller (or the multipath subsystem), which has
// model and serial; SATA/SAS: the SCSI device has model, the serial only in
// its VPD page; MMC: the card has name and serial; virtio: serial on the
// disk entry, no model.
void read_identity(const std::string &disk_dir, const std::string &name, DiskInfo &disk)
{
    const std::string parent = disk_dir + "/device";
    disk.model = known_text(read_attr_text(parent + "/model"));
    disk.command_timeout_s = read_attr_u32(parent + "/timeout");
    if (!disk.model && name.rfind("mmcblk", 0) == 0)
        disk.model = known_text(read_attr_text(parent + "/name"));
    disk.serial = known_text(read_attr_text(parent + "/serial"));
    // Each later source is tried only while the serial is unknown, so a blank attribute does not
    // hide a good one further on.
    if (!disk.serial)
        disk.serial = known_text(read_attr_text(disk_dir + "/serial"));
    if (!disk.serial)
        disk.serial = vpd_serial(parent + "/vpd_pg80");
    // NVMe namespaces have their own; SCSI and SATA disks on the device.
    disk.wwn = known_text(read_attr_text(disk_dir + "/wwid"));
    if (!disk.wwn)
        disk.wwn = known_text(read_attr_text(parent + "/wwid"));
}

std::vector<BlockNode> disk_and_partitions(const std::string &disk_dir, const DiskInfo &disk)
{
    // The disk itself comes first, so its holders are named before those of its partitions.
    std::vector<BlockNode> nodes{{disk.name, disk.rdev, disk_dir}};
    for (const std::string &entry : directory_names(disk_dir).value_or(std::vector<std::string>{})) {
        const std::string dir = disk_dir + "/" + entry;
        // The kernel puts a file named partition in a partition's folder; queue, holders and the
        // other subfolders lack it.
        if (!path_exists(dir + "/partition"))
            continue;
        if (const std::optional<dev_t> rdev = read_device_number(dir))
            nodes.push_back({entry, *rdev, dir});
    }
    return nodes;
}

// Everything but whether it is in use; std::nullopt without a readable size
// and device number.
std::optional<DiskInfo> read_disk(const InventoryRoots &roots, const std::string &name)
{
    const std::string dir = roots.sys + "/block/" + name;
    const std::optional<uint64_t> sectors = read_attr_u64(dir + "/size");  // 512-byte sectors, always
    const std::optional<dev_t> rdev = read_device_number(dir);
    // The limit keeps the multiplication by 512 below from wrapping around. A size of 0 passes
    // here; the listing drops such a disk later, while a lookup keeps it.
    if (!sectors || !rdev || *sectors > UINT64_MAX / 512)
        return std::nullopt;
    DiskInfo disk;
    disk.name = name;
    disk.path = "/dev/" + device_node_name(dir, name);
    disk.rdev = *rdev;
    disk.size_bytes = *sectors * 512;
    disk.is_virtual = !path_exists(dir + "/device");
    if (!disk.is_virtual)
        read_identity(dir, name, disk);
    else
        disk.serial = known_text(read_attr_text(dir + "/serial"));
    disk.logical_sector_bytes = read_attr_u32(dir + "/queue/logical_block_size");
    disk.physical_sector_bytes = read_attr_u32(dir + "/queue/physical_block_size");
    disk.rotational = read_attr_flag(dir + "/queue/rotational");
    disk.read_only = read_attr_flag(dir + "/ro");
    disk.removable = read_attr_flag(dir + "/removable");
    return disk;
}

// Must run after read_disk: the sysfs folder is found by disk.name, and disk.rdev is matched
// against the mounts and swaps.
void fill_in_use(const InventoryRoots &roots, const UsageTables &tables, DiskInfo &disk)
{
    disk.in_use = in_use_reason(tables, disk_and_partitions(roots.sys + "/block/" + disk.name, disk));
}

// "sda" < "sdb" < "sdaa", "nvme0n2" < "nvme0n10": runs of digits compare as numbers.
bool natural_less(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t i_end = i, j_end = j;
            while (i_end < a.size() && std::isdigit(static_cast<unsigned char>(a[i_end])))
                ++i_end;
            while (j_end < b.size() && std::isdigit(static_cast<unsigned char>(b[j_end])))
                ++j_end;
            const std::string x = a.substr(i, i_end - i), y = b.substr(j, j_end - j);
            // Index of the first digit that counts. For a run of zeros the search gives npos and
            // the minimum keeps the last zero, so 000 compares as 0.
            const size_t x_lead = std::min(x.find_first_not_of('0'), x.size() - 1);
            const size_t y_lead = std::min(y.find_first_not_of('0'), y.size() - 1);
            const std::string xs = x.substr(x_lead), ys = y.substr(y_lead);
            // Without leading zeros the longer run is the larger number, so 10 beats 2 by length
            // alone, and runs too long for an integer type still compare correctly.
            if (xs.size() != ys.size())
                return xs.size() < ys.size();
            if (xs != ys)
                return xs < ys;
            i = i_end;
            j = j_end;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    // At least one name has run out: the one with less left sorts first, sda before sda1. With
    // nothing left on either side, names such as md01 and md1 differ only in leading zeros, and
    // plain text order settles it.
    return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

}  // namespace

DiskInventory disk_inventory(const InventoryRoots &roots)
{
    DiskInventory inventory;
    const std::string block_dir = roots.sys + "/block";
    const std::optional<std::vector<std::string>> names = directory_names(block_dir);
    if (!names) {
        inventory.error = "cannot read " + errno_text(block_dir, errno);
        return inventory;
    }
    // Read before the loop, so that one reading serves all disks. If the mount table fails, the
    // list goes back empty with the error, instead of showing disks without a reason as if they
    // were free.
    const UsageTables tables = read_usage_tables(roots);
    if (!tables.error.empty()) {
        inventory.error = tables.error;
        return inventory;
    }
    for (const std::string &name : *names) {
        // A missing attribute gives std::nullopt, which is not equal to true, so the disk stays.
        if (read_attr_flag(block_dir + "/" + name + "/hidden") == true)
            continue;
        std::optional<DiskInfo> disk = read_disk(roots, name);
        if (!disk || disk->size_bytes == 0)
            continue;
        fill_in_use(roots, tables, *disk);
        inventory.disks.push_back(std::move(*disk));
    }
    std::sort(inventory.disks.begin(), inventory.disks.end(),
              [](const DiskInfo &a, const DiskInfo &b) { return natural_less(a.name, b.name); });
    return inventory;
}

std::optional<DiskInfo> disk_inventory_find(const InventoryRoots &roots, dev_t rdev)
{
    for (const std::string &name : directory_names(roots.sys + "/block").value_or(std::vector<std::string>{})) {
        // An entry without a readable number compares unequal to any rdev and is skipped too.
        if (read_device_number(roots.sys + "/block/" + name) != rdev)
            continue;
        std::optional<DiskInfo> disk = read_disk(roots, name);
        if (disk)
            fill_in_use(roots, read_usage_tables(roots), *disk);
        return disk;
    }
    return std::nullopt;
}

std::optional<DiskInfo> disk_inventory_find(dev_t rdev) { return disk_inventory_find(InventoryRoots{}, rdev); }
