// SPDX-License-Identifier: GPL-2.0-or-later
// A file descriptor with one owner: closed when the owner goes, so that no
// error path can leak it; and what the front ends ask of a device node.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // The result of close(2), for a file whose writing it ends.
    int close()
    {
        const int fd = release();
        return fd < 0 ? 0 : ::close(fd);
    }

private:
    int fd_;
};

// A device node opened only to ask the kernel about it: O_NONBLOCK, so that
// an empty drive bay or a tape answers at once instead of waiting.
inline UniqueFd open_node_read_only(const char *path)
{
    return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

// The device number of the block device node at path (symbolic links
// followed), or std::nullopt with *err set: stat's errno, EISDIR for a
// folder, ENOTBLK for anything else that is no block device.
inline std::optional<dev_t> block_device_number_at(const char *path, int *err)
{
    struct stat st{};
    if (::stat(path, &st) != 0) {
        *err = errno;
        return std::nullopt;
    }
    if (!S_ISBLK(st.st_mode)) {
        *err = S_ISDIR(st.st_mode) ? EISDIR : ENOTBLK;
        return std::nullopt;
    }
    return st.st_rdev;
}

// The device number of the block device node open as fd, std::nullopt
// when fd is no block device: what a node opened by path really is, after
// the path may have been replaced.
inline std::optional<dev_t> block_device_number_of(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    return st.st_rdev;
}
