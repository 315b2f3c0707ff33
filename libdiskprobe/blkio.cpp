// SPDX-License-Identifier: GPL-2.0-or-later
#include "blkio.h"

#include "queued_run.h"

#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "open_error.h"
#include "unique_fd.h"

namespace {

constexpr uint64_t BLOCK_BYTES = 65536;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using unique_buffer = std::unique_ptr<void, FreeDeleter>;

unique_buffer page_aligned_block(uint64_t bytes)
{
    void *p = nullptr;
    if (posix_memalign(&p, static_cast<size_t>(sysconf(_SC_PAGESIZE)), bytes) != 0)
        return nullptr;
    return unique_buffer(p);
}

// The reason comes first, so that the last line shown is the failure itself.
void log_open_failure(const DP_Dev *dev, int open_errno)
{
    if (open_errno == EBUSY)
        dp_log(DP_LOG_ERROR, "%s is held exclusively by another user (mounted, swap, part of a RAID, "
                             "or opened by another program such as a second vardo run), "
                             "refusing to write to it\n",
               dev->dev_path);
    else
        dp_log(DP_LOG_ERROR, "cannot open %s: %s\n", dev->dev_path, std::strerror(open_errno));
    dp_log(DP_LOG_FATAL, "open %s fail\n", dev->dev_path);
}

void log_read_only(const DP_Dev *dev) { dp_log(DP_LOG_ERROR, "%s is read-only\n", dev->dev_path); }

bool read_only_flag(int fd)
{
    int read_only = 0;
    return ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
}

// Whether a write open that failed with open_errno failed because the disk
// is read-only: the kernel answers EROFS, or EACCES as for missing rights,
// which the read-only flag tells apart.
bool refused_as_read_only(const DP_Dev *dev, int open_errno)
{
    if (open_errno == EROFS)
        return true;
    if (open_errno != EACCES)
        return false;
    const UniqueFd fd = open_node_read_only(dev->dev_path);
    return fd.valid() && read_only_flag(fd.get());
}

int open_flags_for(BlkioAccess access)
{
    // Exclusive for a write: the kernel then refuses a disk that is mounted,
    // used as swap or part of a RAID. A read is harmless and shares the disk;
    // read_write comes under a write's exclusive hold (blkio.h).
    const int access_flags = access == BlkioAccess::write                  ? O_WRONLY | O_EXCL
                             : access == BlkioAccess::read_write_exclusive ? O_RDWR | O_EXCL
                             : access == BlkioAccess::read_write           ? O_RDWR
                                                                           : O_RDONLY;
    return access_flags | BLKIO_OPEN_FLAGS | O_CLOEXEC;
}

// The kernel lets only the node's owner (or CAP_FOWNER) ask for O_NOATIME
// and refuses anyone else with EPERM (open(2)): a member of the disk group
// then reads without it, as dd and other readers do. Access times of a
// device node are nothing the test relies on.
int open_device(const char *path, int flags)
{
    const int fd = ::open(path, flags);
    if (fd >= 0 || errno != EPERM || (flags & O_NOATIME) == 0)
        return fd;
    return ::open(path, flags & ~O_NOATIME);
}

}  // namespace

int blkio_open(DP_ActionCtx *ctx, BlkioAccess access, BlkioBuffer buffer)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    const DP_Dev *dev = ctx->dev;

    // An empty card reader is listed with capacity 0: there is nothing to test.
    if (dev->capacity == 0) {
        dp_log(DP_LOG_ERROR, "%s has capacity 0, nothing to test\n", dev->dev_path);
        dp_action_open_error_set(ENOMEDIUM);
        return 1;
    }

    unique_buffer buf = page_aligned_block(BLOCK_BYTES);
    if (!buf) {
        dp_action_open_error_set(ENOMEM);
        return 1;
    }
    if (buffer == BlkioBuffer::zeroed)
        std::memset(buf.get(), 0, BLOCK_BYTES);

    UniqueFd fd(open_device(dev->dev_path, open_flags_for(access)));
    if (fd.get() < 0) {
        const int open_errno = errno;
        if (access != BlkioAccess::read && refused_as_read_only(dev, open_errno)) {
            log_read_only(dev);
            dp_action_open_error_set(EROFS);
        } else {
            log_open_failure(dev, open_errno);
            dp_action_open_error_set(open_errno);
        }
        return 1;
    }
    // The kernel lets a read-only disk be opened for writing and then fails
    // every write (EPERM).
    if (access != BlkioAccess::read && read_only_flag(fd.get())) {
        log_read_only(dev);
        dp_action_open_error_set(EROFS);
        return 1;
    }
    // The listed size is in 1 KiB units and may be stale (a disk swapped in
    // the bay since the list was built): the test covers the open device's
    // own size, in bytes, to its last sector.
    uint64_t dev_bytes = 0;
    if (ioctl(fd.get(), BLKGETSIZE64, &dev_bytes) != 0) {
        dp_action_open_error_set(errno);
        dp_log(DP_LOG_ERROR, "cannot read the size of %s, errno %d\n", dev->dev_path, errno);
        return 1;
    }
    if (dev_bytes == 0) {
        dp_log(DP_LOG_ERROR, "%s has capacity 0, nothing to test\n", dev->dev_path);
        dp_action_open_error_set(ENOMEDIUM);
        return 1;
    }
    // Drop whatever the kernel has cached for the device, so that nothing
    // that was read before this test stands in for the disk. The kernel
    // flushes only for CAP_SYS_ADMIN and refuses others (EACCES), a member
    // of the disk group among them; direct I/O writes back and bypasses the
    // cached pages of its range anyway, so such a test goes on without.
    if (ioctl(fd.get(), BLKFLSBUF, 0) != 0 && errno != EACCES) {
        dp_action_open_error_set(errno);
        dp_log(DP_LOG_ERROR, "cannot flush the buffer cache of %s, errno %d\n", dev->dev_path,
               errno);
        return 1;
    }
    ctx->dev_bytes = dev_bytes;
    ctx->blk_size = BLOCK_BYTES;
    ctx->blks_total = dev_bytes / BLOCK_BYTES + (dev_bytes % BLOCK_BYTES != 0);
    ctx->performs_total = ctx->blks_total;
    priv->fd = fd.release();
    priv->buf = buf.release();
    return 0;
}

uint64_t blkio_block_bytes(const DP_ActionCtx *ctx, uint64_t block)
{
    const uint64_t offset = block * ctx->blk_size;
    return offset < ctx->dev_bytes ? std::min(ctx->blk_size, ctx->dev_bytes - offset) : 0;
}

int blkio_close(DP_ActionCtx *ctx)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    queued_run_free(priv->queued);
    priv->queued = nullptr;
    std::free(priv->buf);
    priv->buf = nullptr;
    return ::close(priv->fd);
}
