// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a disk is in use: a file system mounted from it or from one of its
// partitions (/proc/self/mountinfo), swap on it (/proc/swaps), both read with
// libmount, or a device built on it (its holders/ folder in sysfs: dm, md,
// bcache).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "disks/disk_inventory.h"

struct MountEntry {
    dev_t rdev;
    std::string mount_point;  // octal escapes of the kernel undone
};
struct SwapEntry {
    std::optional<dev_t> rdev;  // when the path is a block device node
    std::string kernel_name;    // "sda2" for "/dev/sda2"; "" for other paths
    std::string path;           // as /proc/swaps gives it, escapes undone
};

// What the kernel's tables say, read once for a whole listing; the roots
// name the files, so that tests point them at fixtures.
struct UsageTables {
    std::vector<MountEntry> mounts;  // in mount order
    std::vector<SwapEntry> swaps;
    // Not empty when the mount table cannot be read: then no disk can be
    // said to be free.
    std::string error;
};

// A whole disk or one of its partitions, as found in sysfs.
struct BlockNode {
    std::string name;     // kernel name
    dev_t rdev;
    std::string sys_dir;  // its sysfs folder, where holders/ is
};

UsageTables read_usage_tables(const InventoryRoots &roots);

// The first reason found, mounts before swap before holders; std::nullopt
// when none of the nodes (the disk and its partitions) is in use.
std::optional<std::string> in_use_reason(const UsageTables &tables, const std::vector<BlockNode> &nodes);
