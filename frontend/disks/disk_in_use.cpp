// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/disk_in_use.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <libmount.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/errno_text.h"
#include "disks/sysfs_read.h"
#include "base/unique_fd.h"

namespace {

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

struct TableUnref {
    void operator()(libmnt_table *table) const { mnt_unref_table(table); }
};
using unique_table = std::unique_ptr<libmnt_table, TableUnref>;
struct IterFree {
    void operator()(libmnt_iter *iter) const { mnt_free_iter(iter); }
};
using unique_iter = std::unique_ptr<libmnt_iter, IterFree>;

// A line libmount cannot parse is left out (a positive answer), as the
// kernel's tables have none and a damaged fixture costs only its line.
int skip_bad_line(libmnt_table *, const char *, int) { return 1; }

unique_table new_table()
{
    unique_table table(mnt_new_table());
    if (table)
        mnt_table_set_parser_errcb(table.get(), skip_bad_line);
    return table;
}

// Every entry of a parsed table, in file order.
template <typename Visit>
void for_each_entry(libmnt_table *table, Visit visit)
{
    const unique_iter iter(mnt_new_iter(MNT_ITER_FORWARD));
    if (!iter)
        return;
    libmnt_fs *fs = nullptr;
    while (mnt_table_next_fs(table, iter.get(), &fs) == 0)
        visit(fs);
}

// A mount's device number. File systems over several devices (btrfs) show
// an anonymous 0:N device; their source names the device instead.
std::optional<dev_t> mounted_device(const InventoryRoots &roots, libmnt_fs *fs)
{
    const dev_t devno = mnt_fs_get_devno(fs);
    if (major(devno) != 0)
        return devno;
    const char *source = mnt_fs_get_srcpath(fs);
    if (source == nullptr || source[0] != '/')
        return std::nullopt;
    return rebased_device_number(roots, source);
}

// The mount table, read bounded as every kernel table here, then parsed by
// libmount from memory (mountinfo's format, escapes undone).
bool read_mounts(const InventoryRoots &roots, std::vector<MountEntry> &mounts, std::string *error)
{
    std::optional<std::string> text = read_small_file(roots.mountinfo, 16 << 20);
    if (!text) {
        *error = "cannot read " + errno_text(roots.mountinfo, errno);
        return false;
    }
    const unique_table table = new_table();
    if (!table) {
        *error = "cannot read " + roots.mountinfo + ": libmount has no memory for it";
        return false;
    }
    if (!text->empty()) {
        const std::unique_ptr<FILE, int (*)(FILE *)> stream(fmemopen(text->data(), text->size(), "r"),
                                                            std::fclose);
        if (!stream || mnt_table_parse_stream(table.get(), stream.get(), roots.mountinfo.c_str()) != 0) {
            *error = "cannot read " + roots.mountinfo + ": libmount cannot parse it";
            return false;
        }
    }
    // libmount takes the format from the first line: a file that does not
    // start as mountinfo is read as another table (or as nothing), whose
    // entries say nothing of what is mounted. The kernel's always has the
    // root file system.
    bool kernel_table = text->empty() || mnt_table_get_nents(table.get()) > 0;
    for_each_entry(table.get(), [&](libmnt_fs *fs) {
        kernel_table = kernel_table && mnt_fs_is_kernel(fs) == 1;
        const char *target = mnt_fs_get_target(fs);
        if (const std::optional<dev_t> rdev = mounted_device(roots, fs); rdev && target != nullptr)
            mounts.push_back({*rdev, target});
    });
    if (!kernel_table) {
        mounts.clear();
        *error = "cannot read " + roots.mountinfo + ": not the kernel's mount table (mountinfo)";
        return false;
    }
    return true;
}

// /proc/swaps through libmount. Swap in a file uses a mounted file system,
// which the mounts already show. A kernel built without swap has no
// /proc/swaps: no swap.
void read_swaps(const InventoryRoots &roots, std::vector<SwapEntry> &swaps)
{
    const unique_table table = new_table();
    if (!table || mnt_table_parse_swaps(table.get(), roots.swaps.c_str()) != 0)
        return;
    for_each_entry(table.get(), [&](libmnt_fs *fs) {
        const char *type = mnt_fs_get_swaptype(fs);
        const char *path = mnt_fs_get_source(fs);
        if (type == nullptr || std::strcmp(type, "partition") != 0 || path == nullptr)
            return;
        swaps.push_back({rebased_device_number(roots, path), kernel_name_of(path), path});
    });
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

UsageTables read_usage_tables(const InventoryRoots &roots)
{
    UsageTables tables;
    if (!read_mounts(roots, tables.mounts, &tables.error))
        return tables;
    read_swaps(roots, tables.swaps);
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
