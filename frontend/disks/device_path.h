// SPDX-License-Identifier: GPL-2.0-or-later
// A disk named by the path of its block device node (/dev/nvme0n1,
// /dev/loop3, /dev/disk/by-id/...): what the device itself says of its
// size and sector size, and its device number, by which two paths are the
// same disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libdiskprobe.h"

struct BlockDevice {
    std::string path;         // as given
    dev_t rdev = 0;           // the device number the path leads to
    std::string name;         // kernel name, e.g. "nvme0n1"; see block_device_name
    uint64_t size_bytes = 0;  // BLKGETSIZE64
    uint32_t logical_sector_bytes = 512;  // BLKSSZGET
};

// The block device at path (symbolic links followed). std::nullopt when the
// path does not exist, is not a block device, cannot be opened for reading
// or reports no size, with a message naming the path in *error. Opens the
// node read-only and closes it again; never writes.
std::optional<BlockDevice> block_device_at(const std::string &path, std::string *error);

// The device number of path, or std::nullopt with the reason in *error.
std::optional<dev_t> block_device_number(const std::string &path, std::string *error);

// The kernel name of a device number from /sys/dev/block/MAJ:MIN, "" when
// sysfs does not know it.
std::string block_device_kernel_name(dev_t rdev, const std::string &sys_root = "/sys");

// The kernel name of a device number from /proc/partitions ("major minor
// #blocks name" lines), "" when it is not listed there.
std::string partitions_kernel_name(dev_t rdev, const std::string &partitions = "/proc/partitions");

// The name a disk goes by in file names and metrics labels: its kernel
// name from sysfs, else from /proc/partitions (a container or a chroot
// without /sys), else the path's last part with only letters, digits, '-',
// '_' and '.' kept (others made '_'), never "", "." or "..": a path given
// on the command line never becomes a path of its own.
std::string block_device_name(dev_t rdev, const std::string &path, const std::string &sys_root = "/sys",
                              const std::string &partitions = "/proc/partitions");

// A library device for the disk: its node is the path given, its model the
// one sysfs has for a whole disk. Released with dp_dev_free().
DP_Dev *block_device_to_dp_dev(const BlockDevice &device);

// A library device list of the disks, in the order given, for the menus.
// Kept by the menus until the program ends.
DP_DevList *block_devices_to_dp_list(const std::vector<BlockDevice> &devices);
