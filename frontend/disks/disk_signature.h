// SPDX-License-Identifier: GPL-2.0-or-later
// What a disk holds that a write test would destroy: a partition table, a
// file system, a RAID or LVM member's label, as libblkid recognises them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct DiskSignatures {
    // "a gpt partition table", "an ext4 file system", "a
    // linux_raid_member signature", in the order libblkid found them.
    std::vector<std::string> found;
    // Not empty when the disk could not be probed; found is then incomplete.
    std::string error;
};

// Probes the device at path, which must still be the device number rdev,
// through a read-only open of its own. Never writes.
DiskSignatures disk_signatures(const std::string &path, dev_t rdev);

// "/dev/sdb holds a gpt partition table and an ext4 file system".
std::string disk_signatures_sentence(const std::string &path, const DiskSignatures &signatures);
