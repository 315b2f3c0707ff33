// SPDX-License-Identifier: GPL-2.0-or-later
// A small sysfs, mount table, swap table and /dev made in a temporary
// directory, laid out as the kernel lays them out: /sys/block/NAME is a
// symlink into /sys/devices, a real disk's `device` a symlink to its parent
// device, a partition a subfolder with a `partition` file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "disks/disk_inventory.h"

struct FixtureDisk {
    std::string name;
    std::string dev;      // "MAJ:MIN"
    uint64_t sectors;     // 512-byte sectors
    // Where it hangs in /sys/devices; "" for a virtual disk (devices/virtual/block).
    std::string parent;   // e.g. "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0"
    std::string logical = "512", physical = "512", rotational = "0";
    std::string ro = "0", removable = "0", hidden = "0";
};

class SysfsFixture {
 public:
    SysfsFixture();   // /tmp/vardo-list-fixture-XXXXXX, with empty tables
    ~SysfsFixture();  // removes it
    SysfsFixture(const SysfsFixture &) = delete;
    SysfsFixture &operator=(const SysfsFixture &) = delete;

    // Relative to the fixture's root; folders are made as needed. Contents
    // are written as given (the kernel ends text attributes with "\n").
    void write(const std::string &relative, const std::string &content);
    void symlink(const std::string &relative, const std::string &target);
    void remove(const std::string &relative);

    // Makes the disk's folder with its attributes and the /sys/block link;
    // returns the folder, relative to the root ("sys/devices/.../block/sda").
    std::string add_disk(const FixtureDisk &disk);
    // An attribute of the parent device of a disk added with a parent
    // ("model", "serial", "name", "vpd_pg80").
    void parent_attr(const FixtureDisk &disk, const std::string &attr, const std::string &content);
    std::string add_partition(const std::string &disk_dir, const std::string &name, const std::string &dev,
                              uint64_t sectors);
    // holder_dir/slaves/NAME and NAME's holders/HOLDER, for node_dir (a disk's or partition's folder).
    void add_holder(const std::string &node_dir, const std::string &holder_dir);

    void set_mountinfo(const std::string &content);
    void set_swaps(const std::string &content);  // lines after the header

    const std::string &root() const { return root_; }
    InventoryRoots roots() const;

 private:
    std::string root_;
};
