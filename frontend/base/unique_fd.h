// SPDX-License-Identifier: GPL-2.0-or-later
// A file descriptor with one owner: closed when the owner goes, so that no
// error path can leak it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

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
