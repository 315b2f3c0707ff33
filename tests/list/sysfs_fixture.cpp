// SPDX-License-Identifier: GPL-2.0-or-later
#include "sysfs_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

std::string base_name(const std::string &path) { return fs::path(path).filename().string(); }

}  // namespace

SysfsFixture::SysfsFixture()
{
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vardo-list-fixture-XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = dir;
    // A tree without disks still needs this directory, because a missing sys/block is reported as
    // an error and not as an empty list.
    fs::create_directories(root_ + "/sys/block");
    fs::create_directories(root_ + "/dev");
    set_mountinfo("");
    set_swaps("");
}

SysfsFixture::~SysfsFixture()
{
    // The overload with an error_code is used because an exception must not leave a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void SysfsFixture::write(const std::string &relative, const std::string &content)
{
    // The path must not start with a slash: joining an absolute path would discard root_ and write
    // outside the fixture.
    const fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void SysfsFixture::symlink(const std::string &relative, const std::string &target)
{
    const fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    // The target is stored as given and need not exist yet. An existing link of the same name
    // makes this throw, so a disk can be added only once per tree.
    fs::create_symlink(target, path);
}

// Links are removed without following them, so removing sys/block leaves the device directories in
// place.
void SysfsFixture::remove(const std::string &relative) { fs::remove_all(fs::path(root_) / relative); }

// Returns the disk's directory relative to the root, the form that write, add_partition and
// add_holder expect.
std::string SysfsFixture::add_disk(const FixtureDisk &disk)
{
    // An empty parent makes a virtual disk: dm-0 goes to sys/devices/virtual/block/dm-0 and gets
    // no device link below.
    const std::string parent = disk.parent.empty() ? "sys/devices/virtual" : "sys/devices/" + disk.parent;
    const std::string dir = parent + "/block/" + disk.name;
    write(dir + "/dev", disk.dev + "\n");
    write(dir + "/size", std::to_string(disk.sectors) + "\n");
    write(dir + "/ro", disk.ro + "\n");
    write(dir + "/removable", disk.removable + "\n");
    write(dir + "/hidden", disk.hidden + "\n");
    write(dir + "/uevent", "MAJOR=" + disk.dev.substr(0, disk.dev.find(':')) + "\nDEVNAME=" + disk.name +
                               "\nDEVTYPE=disk\n");
    write(dir + "/queue/logical_block_size", disk.logical + "\n");
    write(dir + "/queue/physical_block_size", disk.physical + "\n");
    write(dir + "/queue/rotational", disk.rotational + "\n");
    fs::create_directories(root_ + "/" + dir + "/holders");
    fs::create_directories(root_ + "/" + dir + "/slaves");
    if (!disk.parent.empty())
        symlink(dir + "/device", root_ + "/" + parent);
    symlink("sys/block/" + disk.name, root_ + "/" + dir);
    return dir;
}

void SysfsFixture::parent_attr(const FixtureDisk &disk, const std::string &attr, const std::string &content)
{
    // The file lands where the disk's device link points, so disks with the same parent share it.
    // The disk needs a non-empty parent.
    write("sys/devices/" + disk.parent + "/" + attr, content);
}

std::string SysfsFixture::add_partition(const std::string &disk_dir, const std::string &name,
                                        const std::string &dev, uint64_t sectors)
{
    // The partition is nested in its disk's directory and gets no entry in sys/block, so it does
    // not appear as a disk of its own.
    const std::string dir = disk_dir + "/" + name;
    write(dir + "/partition", "1\n");
    write(dir + "/dev", dev + "\n");
    write(dir + "/size", std::to_string(sectors) + "\n");
    fs::create_directories(root_ + "/" + dir + "/holders");
    return dir;
}

void SysfsFixture::add_holder(const std::string &node_dir, const std::string &holder_dir)
{
    // The relation is recorded from both ends: the lower device names its holder, and the holder
    // names the lower device among its slaves.
    symlink(node_dir + "/holders/" + base_name(holder_dir), root_ + "/" + holder_dir);
    symlink(holder_dir + "/slaves/" + base_name(node_dir), root_ + "/" + node_dir);
}

void SysfsFixture::set_mountinfo(const std::string &content) { write("proc/self/mountinfo", content); }

void SysfsFixture::set_swaps(const std::string &content)
{
    // The heading line is added here, so callers pass only the rows.
    write("proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" + content);
}

InventoryRoots SysfsFixture::roots() const
{
    return {root_ + "/sys", root_ + "/proc/self/mountinfo", root_ + "/proc/swaps", root_ + "/dev"};
}
