// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/disk_in_use.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "disks/sysfs_read.h"
#include "unique_fd.h"

namespace {

std::vector<std::string> split_fields(const std::string &line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (in >> field)
        fields.push_back(field);
    return fields;
}

// A path below /dev is looked up below the roots' dev instead.
std::string rebased_on_dev(const InventoryRoots &roots, const std::string &path)
{
    if (path.rfind("/dev/", 0) == 0)
        return roots.dev + path.substr(4);
    return path;
}

// The device number of a source or swap path below the roots' dev; none
// when it is no block device there.
std::optional<dev_t> rebased_device_number(const InventoryRoots &roots, const std::string &path)
{
    int err = 0;
    return block_device_number_at(rebased_on_dev(roots, path).c_str(), &err);
}

// The kernel's name of a node under /dev: "sda2" for /dev/sda2; a node in a
// subfolder has '!' for '/' in sysfs ("cciss!c0d0").
std::string kernel_name_of(const std::string &path)
{
    if (path.rfind("/dev/", 0) != 0)
        return {};
    std::string name = path.substr(5);
    std::replace(name.begin(), name.end(), '/', '!');
    return name;
}

// mountinfo: "ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [TAGS...] - FSTYPE SOURCE SUPER_OPTIONS".
// File systems over several devices (btrfs) show an anonymous 0:N device;
// their source names the device instead.
void add_mount_line(const InventoryRoots &roots, const std::string &line, std::vector<MountEntry> &mounts)
{
    const std::vector<std::string> fields = split_fields(line);
    if (fields.size() < 5)
        return;
    std::optional<dev_t> rdev = parse_device_number(fields[2]);
    if (!rdev)
        return;
    if (major(*rdev) == 0) {
        const auto dash = std::find(fields.begin() + 5, fields.end(), "-");
        if (fields.end() - dash < 3)  // "-", the type, the source
            return;
        const std::string source = unescape_octal(*(dash + 2));
        if (source.empty() || source[0] != '/')
            return;
        rdev = rebased_device_number(roots, source);
        if (!rdev)
            return;
    }
    mounts.push_back({*rdev, unescape_octal(fields[4])});
}

// /proc/swaps: a header, then "FILENAME TYPE SIZE USED PRIORITY". Swap in a
// file uses a mounted file system, which the mounts already show.
void add_swap_line(const InventoryRoots &roots, const std::string &line, std::vector<SwapEntry> &swaps)
{
    const std::vector<std::string> fields = split_fields(line);
    if (fields.size() < 2 || fields[1] != "partition")
        return;
    const std::string path = unescape_octal(fields[0]);
    swaps.push_back({rebased_device_number(roots, path), kernel_name_of(path), path});
}

std::vector<std::string> lines_of(const std::optional<std::string> &text)
{
    std::vector<std::string> lines;
    if (!text)
        return lines;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool is_one_of(const std::vector<BlockNode> &nodes, dev_t rdev)
{
    return std::any_of(nodes.begin(), nodes.end(), [rdev](const BlockNode &n) { return n.rdev == rdev; });
}

std::optional<std::string> mount_reason(const UsageTables &tables, const std::vector<BlockNode> &nodes)
{
    const MountEntry *first = nullptr;
    size_t count = 0;
    for (const MountEntry &m : tables.mounts) {
        if (!is_one_of(nodes, m.rdev))
            continue;
        if (first == nullptr)
            first = &m;
        ++count;
    }
    if (first == nullptr)
        return std::nullopt;
    std::string reason = "mounted on " + first->mount_point;
    if (count > 1)
        reason += " (and " + std::to_string(count - 1) + " more)";
    return reason;
}

std::optional<std::string> swap_reason(const UsageTables &tables, const std::vector<BlockNode> &nodes)
{
    for (const SwapEntry &s : tables.swaps) {
        const bool by_number = s.rdev && is_one_of(nodes, *s.rdev);
        const bool by_name = !s.rdev && !s.kernel_name.empty() &&
                             std::any_of(nodes.begin(), nodes.end(),
                                         [&s](const BlockNode &n) { return n.name == s.kernel_name; });
        if (by_number || by_name)
            return "swap on " + s.path;
    }
    return std::nullopt;
}

std::optional<std::string> holder_reason(const std::vector<BlockNode> &nodes)
{
    std::vector<std::string> holders;
    for (const BlockNode &n : nodes) {
        std::vector<std::string> names = directory_names(n.sys_dir + "/holders").value_or(std::vector<std::string>{});
        std::sort(names.begin(), names.end());
        for (const std::string &name : names)
            if (std::find(holders.begin(), holders.end(), name) == holders.end())
                holders.push_back(name);
    }
    if (holders.empty())
        return std::nullopt;
    std::string reason = "held by ";
    for (size_t i = 0; i < holders.size(); ++i)
        reason += (i ? ", " : "") + holders[i];
    return reason;
}

}  // namespace

std::string unescape_octal(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto is_octal = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
        if (text[i] == '\\' && is_octal(i + 1) && is_octal(i + 2) && is_octal(i + 3)) {
            const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            if (value <= 0xff) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

UsageTables read_usage_tables(const InventoryRoots &roots)
{
    UsageTables tables;
    const std::optional<std::string> mountinfo = read_small_file(roots.mountinfo, 16 << 20);
    if (!mountinfo) {
        tables.error = "cannot read " + roots.mountinfo + ": " + std::strerror(errno);
        return tables;
    }
    for (const std::string &line : lines_of(mountinfo))
        add_mount_line(roots, line, tables.mounts);
    // A kernel built without swap has no /proc/swaps.
    const std::vector<std::string> swap_lines = lines_of(read_small_file(roots.swaps, 1 << 20));
    for (size_t i = 1; i < swap_lines.size(); ++i)
        add_swap_line(roots, swap_lines[i], tables.swaps);
    return tables;
}

std::optional<std::string> in_use_reason(const UsageTables &tables, const std::vector<BlockNode> &nodes)
{
    if (std::optional<std::string> reason = mount_reason(tables, nodes))
        return reason;
    if (std::optional<std::string> reason = swap_reason(tables, nodes))
        return reason;
    return holder_reason(nodes);
}
