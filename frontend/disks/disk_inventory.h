// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's whole disks as sysfs describes them (/sys/block: one entry
// per whole disk, never a partition), with what uses them: the disk list of
// `vardo-cli --list`, and the model, serial and sector sizes of a disk that
// an unattended run tests.
//
// Values that the kernel does not give, or gives in a form that does not
// parse, are std::nullopt ("unknown"), never a made-up default.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Where the kernel's tables are read from, and where the nodes that the
// mount and swap tables name are looked up. The programs always use the
// defaults; tests point the roots at a fixture tree.
struct InventoryRoots {
    std::string sys = "/sys";
    std::string mountinfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
    std::string dev = "/dev";
};

struct DiskInfo {
    std::string name;  // kernel name: "sda", "nvme0n1", "mmcblk0boot0"
    std::string path;  // its node: "/dev/sda"
    dev_t rdev = 0;
    uint64_t size_bytes = 0;
    // As the kernel gives them (SATA models are padded with blanks); a text
    // that is empty or blank is unknown.
    std::optional<std::string> model;
    std::optional<std::string> serial;
    std::optional<std::string> wwn;  // the kernel's wwid: "naa.5000cca264c1d2e3", "eui.0025388b91b2c3d4"
    std::optional<uint32_t> logical_sector_bytes;
    std::optional<uint32_t> physical_sector_bytes;
    std::optional<bool> rotational;
    std::optional<bool> read_only;
    std::optional<bool> removable;
    bool is_virtual = false;  // no parent device: loop, dm, md, zram, nbd, ram
    // device/timeout: the seconds the kernel waits for one command before
    // it aborts it and recovers (SCSI and SATA disks have it); none elsewhere.
    std::optional<uint32_t> command_timeout_s;
    // Why the disk (or one of its partitions) is in use: "mounted on /boot",
    // "swap on /dev/sda2", "held by dm-0"; std::nullopt when it is not.
    std::optional<std::string> in_use;
};

struct DiskInventory {
    std::vector<DiskInfo> disks;  // in natural order of their names (sda, sdb, ..., sdaa)
    std::string error;            // empty when /sys/block could be read
};

// Every whole disk, skipping nodes marked hidden (NVMe multipath paths),
// entries of size 0 (unattached loop devices, empty card readers) and
// entries whose size or device number cannot be read.
DiskInventory disk_inventory(const InventoryRoots &roots = {});

// The whole disk with this device number, hidden or empty ones included;
// std::nullopt for a partition or an unknown number.
std::optional<DiskInfo> disk_inventory_find(dev_t rdev);
std::optional<DiskInfo> disk_inventory_find(const InventoryRoots &roots, dev_t rdev);
