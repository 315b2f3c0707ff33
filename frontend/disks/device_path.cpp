// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/device_path.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dp_assert.h"
#include "disks/disk_inventory.h"
#include "base/unique_fd.h"
#include "base/errno_text.h"

namespace {

// Turns the path of a block device node into a checked BlockDevice and, for the library, into C
// structures with their own string copies. Opening a device takes its number first, opens the
// node, makes sure both are the same device and then asks the open node for its sizes. Names come
// from the device number through sysfs, then /proc/partitions, and from the path only as a last
// resort.
char *copy_of(const std::string &text)
{
    char *copy = strdup(text.c_str());
    DP_ASSERT(copy != nullptr);
    return copy;
}

}  // namespace

std::optional<dev_t> block_device_number(const std::string &path, std::string *error)
{
    int err = 0;
    const std::optional<dev_t> rdev = block_device_number_at(path.c_str(), &err);
    if (!rdev)
        *error = err == EISDIR    ? path + ": is a directory, not a block device"
                 : err == ENOTBLK ? path + ": not a block device"
                                  : errno_text(path, err);
    return rdev;
}

std::optional<BlockDevice> block_device_at(const std::string &path, std::string *error)
{
    const std::optional<dev_t> rdev = block_device_number(path, error);
    if (!rdev)
        return std::nullopt;
    // Held by UniqueFd, so the early returns below need no close of their own.
    const UniqueFd node = open_node_read_only(path.c_str());
    if (node.get() < 0) {
        *error = "cannot open " + path + ": " + errno_text(errno);
        return std::nullopt;
    }
    // The path may have been replaced between the two looks at it; the
    // numbers come from the node that is open.
    if (block_device_number_of(node.get()) != rdev) {
        *error = path + ": changed while it was being opened";
        return std::nullopt;
    }
    BlockDevice device;
    device.path = path;
    device.rdev = *rdev;
    uint64_t size_bytes = 0;
    if (ioctl(node.get(), BLKGETSIZE64, &size_bytes) != 0) {
        *error = "cannot read the size of " + path + ": " + errno_text(errno);
        return std::nullopt;
    }
    // An unattached loop device, for one, can be opened but reports 0 bytes.
    if (size_bytes == 0) {
        *error = path + " has size 0, nothing to test";
        return std::nullopt;
    }
    device.size_bytes = size_bytes;
    int sector_bytes = 0;
    if (ioctl(node.get(), BLKSSZGET, &sector_bytes) != 0 || sector_bytes <= 0) {
        *error = "cannot read the sector size of " + path + ": " + errno_text(errno);
        return std::nullopt;
    }
    device.logical_sector_bytes = static_cast<uint32_t>(sector_bytes);
    device.name = block_device_name(device.rdev, path);
    return device;
}

std::string block_device_kernel_name(dev_t rdev, const std::string &sys_root)
{
    const std::string link = sys_root + "/dev/block/" + std::to_string(major(rdev)) + ":" +
                             std::to_string(minor(rdev));
    char target[4096];
    // readlink writes no terminator, so one byte of the buffer is kept back for it.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    // For 8:1 the link may end in block/sda/sda1, and the part after the last slash, sda1, is the
    // name.
    const char *slash = std::strrchr(target, '/');
    return slash != nullptr ? slash + 1 : target;
}

std::string partitions_kernel_name(dev_t rdev, const std::string &partitions)
{
    FILE *in = std::fopen(partitions.c_str(), "re");
    if (in == nullptr)
        return "";
    std::string found;
    char line[512];
    while (found.empty() && std::fgets(line, sizeof line, in) != nullptr) {
        unsigned maj = 0, min = 0;
        unsigned long long blocks = 0;
        char name[256];
        // The heading and the blank line after it do not start with a number, so they yield fewer
        // than 4 fields and are skipped; %255s leaves the last byte of name for the terminator.
        if (std::sscanf(line, "%u %u %llu %255s", &maj, &min, &blocks, name) == 4 && maj == major(rdev) &&
            min == minor(rdev))
            found = name;
    }
    std::fclose(in);
    return found;
}

std::string block_device_name(dev_t rdev, const std::string &path, const std::string &sys_root,
                              const std::string &partitions)
{
    std::string name = block_device_kernel_name(rdev, sys_root);
    if (name.empty())
        name = partitions_kernel_name(rdev, partitions);
    if (!name.empty())
        return name;
    const size_t slash = path.rfind('/');
    for (char c : slash == std::string::npos ? path : path.substr(slash + 1)) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.';
        // A last part of "a:b c" becomes "a_b_c".
        name += safe ? c : '_';
    }
    // A path ending in a slash leaves nothing and gives "disk"; ".." gives "disk__", one
    // underscore for each character replaced.
    if (name.empty() || name == "." || name == "..")
        name = "disk" + std::string(name.size(), '_');
    return name;
}

DP_Dev *block_device_to_dp_dev(const BlockDevice &device)
{
    // calloc leaves the fields not set here zero or null, so model_str stays null when no model is
    // known.
    auto *dev = static_cast<DP_Dev *>(std::calloc(1, sizeof(DP_Dev)));
    DP_ASSERT(dev != nullptr);
    dev->dev_fs_name = copy_of(device.name);
    dev->dev_path = copy_of(device.path);
    dev->capacity = device.size_bytes;
    // The search covers whole disks, so a partition gets no model.
    const std::optional<DiskInfo> info = disk_inventory_find(device.rdev);
    if (info && info->model)
        dev->model_str = copy_of(*info->model);
    return dev;
}

DP_DevList *block_devices_to_dp_list(const std::vector<BlockDevice> &devices)
{
    auto *list = static_cast<DP_DevList *>(std::calloc(1, sizeof(DP_DevList)));
    DP_ASSERT(list != nullptr);
    // tail is the address of the pointer to fill next: first head, then the next of the newest
    // entry. This keeps the given order without walking the list, and the zeroed next of the last
    // entry ends it.
    DP_Dev **tail = &list->head;
    for (const BlockDevice &device : devices) {
        *tail = block_device_to_dp_dev(device);
        tail = &(*tail)->next;
        list->size += 1;
    }
    return list;
}
