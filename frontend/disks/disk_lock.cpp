// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/disk_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errno_text.h"
#include "base/proc_text.h"
#include "base/process_identity.h"

namespace {

// Only root may enter the folder or open a lock: a lock that anyone could
// open (flock needs no more than a read-only descriptor) anyone could hold,
// and so keep every test of the disk from starting.
constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t LOCK_FILE_MODE = 0600;
// "PID\n" with room to spare; a longer file is not one of ours.
constexpr size_t HOLDER_TEXT_MAX = 32;
// /proc/locks has a line per lock of the machine.
constexpr size_t PROC_LOCKS_MAX = 4u << 20;
// A lock file replaced by another run between its open and its lock is
// opened again; more rounds than this are no race but a fault.
constexpr int TAKE_ROUNDS = 8;

// The message is kept as given; disk_lock_take also passes an empty problem when only unlocked is
// to be set.
DiskLockResult refused(std::string problem, bool busy = false)
{
    DiskLockResult result;
    result.busy = busy;
    result.problem = std::move(problem);
    return result;
}

DiskLockResult unlocked(const std::string &dir)
{
    DiskLockResult result;
    result.unlocked = "no disk lock: only root can take the disk locks in " + dir;
    return result;
}

bool is_root() { return geteuid() == 0; }

// The folder as a descriptor, made when missing; "" in *problem when it is
// safe to keep root's locks in. A folder of root's that others may enter
// (0755, as earlier versions made it) is closed to them.
UniqueFd open_lock_folder(const std::string &dir, bool make, std::string *problem)
{
    if (make && mkdir(dir.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
        *problem = "the disk lock folder " + dir + " cannot be made: " + errno_text(errno);
        return UniqueFd();
    }
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        *problem = "the disk lock folder " + dir + " cannot be opened: " +
                   (err == ELOOP || err == ENOTDIR ? "it is not a folder (a symbolic link?)"
                                                   : errno_text(err));
        return UniqueFd();
    }
    struct stat st{};
    if (fstat(fd.get(), &st) != 0) {
        *problem = "the disk lock folder " + dir + " cannot be examined: " + errno_text(errno);
        return UniqueFd();
    }
    if (st.st_uid != 0) {
        *problem = "the disk lock folder " + dir + " is owned by uid " + std::to_string(st.st_uid) +
                   ", not by root";
        return UniqueFd();
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *problem = "the disk lock folder " + dir + " is writable by group or others";
        return UniqueFd();
    }
    if ((st.st_mode & 07777) != FOLDER_MODE && make && fchmod(fd.get(), FOLDER_MODE) != 0) {
        *problem = "the disk lock folder " + dir + " cannot be given mode 0700: " + errno_text(errno);
        return UniqueFd();
    }
    return fd;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The pid the holder wrote into the lock, 0 when there is none.
pid_t written_pid(int lock_fd)
{
    char text[HOLDER_TEXT_MAX + 1] = {};
    const ssize_t n = pread(lock_fd, text, HOLDER_TEXT_MAX, 0);
    long pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 100000000; ++i)
        pid = pid * 10 + (text[i] - '0');
    return static_cast<pid_t>(pid);
}

// The process that holds a flock on the file, from /proc/locks (its lines:
// "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the device's major
// and minor in hexadecimal); 0 when it is not found there.
pid_t flock_holder(const struct stat &lock)
{
    const std::string text = proc_text("/proc/locks", PROC_LOCKS_MAX);
    char inode[64];
    std::snprintf(inode, sizeof inode, " %02x:%02x:%llu ", major(lock.st_dev), minor(lock.st_dev),
                  static_cast<unsigned long long>(lock.st_ino));
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t found = line.find(inode);
        if (line.find(" FLOCK ") == std::string::npos || found == std::string::npos ||
            line.find("->") != std::string::npos)
            continue;
        const size_t pid_start = line.rfind(' ', found - 1);
        if (pid_start == std::string::npos)
            continue;
        const long pid = std::strtol(line.c_str() + pid_start + 1, nullptr, 10);
        if (pid > 0)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

// Whether root holds the flock on the file (or it cannot be told who does).
bool held_by_root(const struct stat &lock)
{
    const pid_t holder = flock_holder(lock);
    struct stat process{};
    if (holder <= 0 || stat(("/proc/" + std::to_string(holder)).c_str(), &process) != 0)
        return true;
    return process.st_uid == 0;
}

// "being tested by another vardo run (vardo-cli, pid 1234)" when the pid the
// holder wrote is a live vardo (with why it still holds the disk when its
// run has ended but the kernel keeps it); else what holds it, as far as the
// kernel tells.
std::string holder_text(int lock_fd, const std::string &path)
{
    const pid_t pid = written_pid(lock_fd);
    if (pid > 0 && process_is_vardo(pid))
        return "being tested by another vardo run (" + process_comm(pid) + ", pid " + std::to_string(pid) + ")" +
               (process_held_by_kernel(pid) ? "; that run has ended, but the kernel keeps its process until the "
                                              "disk answers (a read or write waits uninterruptibly, state D)"
                                            : "");
    std::string named;
    if (pid <= 0) {
        named = "no pid is written in it";
    } else {
        const std::string comm = process_comm(pid);
        named = comm.empty() ? "the vardo run it names (pid " + std::to_string(pid) + ") has ended"
                             : "the pid written in it (" + std::to_string(pid) + ") is " + comm + ", not vardo";
    }
    struct stat st{};
    const pid_t holder = fstat(lock_fd, &st) == 0 ? flock_holder(st) : 0;
    const std::string who = holder > 0 ? "pid " + std::to_string(holder) +
                                             (process_comm(holder).empty() ? "" : " (" + process_comm(holder) + ")")
                                       : "a process /proc/locks does not name";
    return "the disk lock " + path + " is held by " + who + ", and " + named;
}

// Called with the exclusive lock held, so there is one writer at a time. A failure is ignored.
void write_holder(int lock_fd)
{
    const std::string text = std::to_string(getpid()) + "\n";
    // Only for the message of a run refused later; the lock holds without it.
    if (ftruncate(lock_fd, 0) == 0)
        (void)!pwrite(lock_fd, text.data(), text.size(), 0);
}

}  // namespace

// Shared by disk_lock_take and disk_lock_probe, which must agree on the name to meet on one file.
std::string disk_lock_file_name(dev_t rdev)
{
    return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)) + ".lock";
}

DiskLockResult disk_lock_take(dev_t rdev, const std::string &dir)
{
    if (!is_root())
        return unlocked(dir);
    std::string problem;
    UniqueFd folder = open_lock_folder(dir, true, &problem);
    if (!folder.valid())
        return refused(problem);
    const std::string name = disk_lock_file_name(rdev);
    const std::string path = dir + "/" + name;
    for (int round = 0; round < TAKE_ROUNDS; ++round) {
        UniqueFd fd(openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                           LOCK_FILE_MODE));
        if (!fd.valid())
            return refused("the disk lock " + path + " cannot be opened: " + errno_text(errno));
        struct stat st{};
        if (fstat(fd.get(), &st) != 0)
            return refused("the disk lock " + path + " cannot be examined: " + errno_text(errno));
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != 0)
            return refused("the disk lock " + path + " is not a plain file of root's");
        const bool open_to_others = (st.st_mode & 07777) != LOCK_FILE_MODE;
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return refused("the disk lock " + path + " cannot be taken: " + errno_text(errno));
            // Held through a file others could open (an earlier version's):
            // a hold by anyone but root is no run's, and the file goes.
            if (!open_to_others || held_by_root(st))
                return refused(holder_text(fd.get(), path), true);
            if (unlinkat(folder.get(), name.c_str(), 0) != 0)
                return refused("the disk lock " + path + " cannot be replaced: " + errno_text(errno));
            continue;
        }
        // Another run may have replaced the file between the open and the
        // lock: a lock on a file that has no name any more is no one's.
        struct stat named{};
        if (fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, named))
            continue;
        // A file that others could open (0644, as earlier versions made
        // it) may be held open by anyone since: it goes, and a new one is
        // taken. Held while it is removed, so that no other run takes it.
        if (open_to_others) {
            if (unlinkat(folder.get(), name.c_str(), 0) != 0)
                return refused("the disk lock " + path + " cannot be replaced: " + errno_text(errno));
            continue;
        }
        write_holder(fd.get());
        DiskLockResult result;
        result.held = std::move(fd);
        return result;
    }
    return refused("the disk lock " + path + " kept being replaced while it was taken");
}

DiskLockResult disk_lock_probe(dev_t rdev, const std::string &dir)
{
    if (!is_root())
        return unlocked(dir);
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT)
        return DiskLockResult();  // made by the first run
    // The folder is there: nothing is made or changed.
    std::string problem;
    UniqueFd folder = open_lock_folder(dir, false, &problem);
    if (!folder.valid())
        return refused(problem);
    const std::string name = disk_lock_file_name(rdev);
    const std::string path = dir + "/" + name;
    UniqueFd fd(openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return DiskLockResult();
        return refused("the disk lock " + path + " cannot be opened: " + errno_text(errno));
    }
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refused("the disk lock " + path + " is not a plain file");
    if (flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return refused(holder_text(fd.get(), path), true);
        return refused("the disk lock " + path + " cannot be looked at: " + errno_text(errno));
    }
    return DiskLockResult();
}
