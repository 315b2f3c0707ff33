// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/disk_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace {

// Takes or looks at a per-disk lock file with flock. Both entry points go through
// open_lock_folder, which checks the folder on its open descriptor, and then open the lock file
// relative to that descriptor, so the folder that was checked is the one used. disk_lock_take then
// opens or creates the file, checks it, locks it and only after that writes its pid, which
// holder_text reads back for a refused run. disk_lock_probe creates nothing and drops its shared
// lock on return. A result with problem and unlocked both empty means taken, or for a probe, free.
constexpr mode_t FOLDER_MODE = 0755;
constexpr mode_t LOCK_FILE_MODE = 0644;
// "PID\n" with room to spare; a longer file is not one of ours.
constexpr size_t HOLDER_TEXT_MAX = 32;
// Bounds the read of /proc/PID/comm in holder_text.
constexpr size_t COMM_MAX = 64;

// The message is kept as given; disk_lock_take also passes an empty problem when only unlocked is
// to be set.
DiskLockResult refused(std::string problem, bool busy = false)
{
    DiskLockResult result;
    result.busy = busy;
    result.problem = std::move(problem);
    return result;
}

// The folder as a descriptor, made when missing; "" in *problem when it is
// safe to keep root's locks in.
bool no_rights(int err) { return geteuid() != 0 && (err == EACCES || err == EPERM || err == EROFS); }

// On failure the descriptor is invalid and one of the two texts is set. unlocked is filled only
// when the caller passed it and mkdir failed for lack of rights; with a null unlocked that case
// goes to problem as well.
UniqueFd open_lock_folder(const std::string &dir, std::string *problem, std::string *unlocked = nullptr)
{
    // Made without looking first: EEXIST is the normal case after the first run, and two runs
    // starting together cannot trip over each other. Whatever exists under the name is judged
    // below.
    if (mkdir(dir.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
        if (unlocked != nullptr && no_rights(errno))
            *unlocked = "no disk lock: only root can make " + dir;
        else
            *problem = "the disk lock folder " + dir + " cannot be made: " + errno_text(errno);
        return UniqueFd();
    }
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // Kept before the message is built, because the string operations in between may change
        // errno.
        const int err = errno;
        *problem = "the disk lock folder " + dir + " cannot be opened: " +
                   (err == ELOOP || err == ENOTDIR ? "it is not a folder (a symbolic link?)"
                                                   : errno_text(err));
        return UniqueFd();
    }
    // fstat on the descriptor, not stat on the path, so the answers are about the folder that was
    // opened even if the name is changed meanwhile.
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
    return fd;
}

// A bounded read of a small file at path; "" when it cannot be read.
std::string read_small(int dir_fd, const char *path, size_t max)
{
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO with no writer.
    UniqueFd fd(openat(dir_fd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return "";
    std::string text(max, '\0');
    const ssize_t n = pread(fd.get(), text.data(), max, 0);
    if (n <= 0)
        return "";
    text.resize(static_cast<size_t>(n));
    return text;
}

// "another vardo run (vardo-cli, pid 1234)", from the pid the holder wrote
// and the kernel's name of that process.
std::string holder_text(int lock_fd)
{
    // Zero-filled and one byte longer than the read, so the text stays terminated.
    char text[HOLDER_TEXT_MAX + 1] = {};
    const ssize_t n = pread(lock_fd, text, HOLDER_TEXT_MAX, 0);
    long pid = 0;
    // Stops at the first byte that is not a digit: "1234\n" gives 1, 12, 123, 1234. The bound is
    // tested before each step, so pid ends at 999999999 at most and fits a 32-bit long.
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 100000000; ++i)
        pid = pid * 10 + (text[i] - '0');
    // Reached when the file is empty or does not start with a number, for example when the holder
    // has the lock but has not written its pid yet.
    if (pid <= 0)
        return "another vardo run";
    std::string comm = read_small(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/comm").c_str(), COMM_MAX);
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
        comm.pop_back();
    // A process can choose its own name, so control characters are replaced before the name gets
    // into a message.
    for (char &c : comm)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return "another vardo run (" + (comm.empty() ? "" : comm + ", ") + "pid " + std::to_string(pid) +
           ")";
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
    std::string problem, unlocked;
    UniqueFd folder = open_lock_folder(dir, &problem, &unlocked);
    if (!folder.valid()) {
        DiskLockResult result = refused(problem);
        result.unlocked = unlocked;
        return result;
    }
    const std::string name = disk_lock_file_name(rdev);
    const std::string path = dir + "/" + name;
    bool writable = true;
    // No O_EXCL: the file outlives its holder and is used again. The lock, not the file's
    // existence, marks a disk as taken.
    UniqueFd fd(openat(folder.get(), name.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, LOCK_FILE_MODE));
    if (!fd.valid() && no_rights(errno)) {
        // Without rights to write or create, a read-only descriptor is enough for flock; writable
        // then keeps the mode and the holder's pid from being touched.
        writable = false;
        fd.reset(openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd.valid() && errno == ENOENT) {
            DiskLockResult result;
            result.unlocked = "no disk lock: only root can make " + path;
            return result;
        }
    }
    if (!fd.valid())
        return refused("the disk lock " + path + " cannot be opened: " + errno_text(errno));
    struct stat st{};
    if (fstat(fd.get(), &st) != 0)
        return refused("the disk lock " + path + " cannot be examined: " + errno_text(errno));
    // A second hard link would mean the same file is also reachable under another name, so
    // changing its mode or contents would reach beyond this folder.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != geteuid() && st.st_uid != 0))
        return refused("the disk lock " + path + " is not a plain file of this user's");
    // The umask can narrow the mode given to openat: 0644 under umask 077 becomes 0600, and other
    // users could then not open the file to lock or probe it.
    if (writable && (st.st_mode & 07777) != LOCK_FILE_MODE && fchmod(fd.get(), LOCK_FILE_MODE) != 0)
        return refused("the disk lock " + path + " cannot be given mode 0644: " + errno_text(errno));
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return refused("being tested by " + holder_text(fd.get()), true);
        return refused("the disk lock " + path + " cannot be taken: " + errno_text(errno));
    }
    // Only after flock has succeeded; earlier, this would overwrite the pid of the run that holds
    // the lock.
    if (writable)
        write_holder(fd.get());
    DiskLockResult result;
    // The lock belongs to the open descriptor, so it moves to the caller along with it; the
    // returns above close fd instead.
    result.held = std::move(fd);
    return result;
}

DiskLockResult disk_lock_probe(dev_t rdev, const std::string &dir)
{
    struct stat st{};
    // Looked at first because open_lock_folder would make a missing folder. No folder means no
    // lock file, hence no holder.
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT)
        return DiskLockResult();  // made by the first run
    // The folder is there: open_lock_folder makes nothing.
    std::string problem;
    UniqueFd folder = open_lock_folder(dir, &problem);
    if (!folder.valid())
        return refused(problem);
    const std::string name = disk_lock_file_name(rdev);
    UniqueFd fd(openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return DiskLockResult();
        return refused("the disk lock " + dir + "/" + name + " cannot be opened: " + errno_text(errno));
    }
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refused("the disk lock " + dir + "/" + name + " is not a plain file");
    // A shared lock fails while someone holds the exclusive one but goes together with other
    // shared locks, so probes do not report each other as busy.
    if (flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return refused("being tested by " + holder_text(fd.get()), true);
        return refused("the disk lock " + dir + "/" + name + " cannot be looked at: " + errno_text(errno));
    }
    return DiskLockResult();
}
