// SPDX-License-Identifier: GPL-2.0-or-later
// What a front end may set or ask of a run of a surface test between its
// open and the start of its block loop: the blocks to test, and which
// device the run has open; and, between blocks, whether the disk is still
// there.
#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "blkio.h"
#include "unique_fd.h"

int dp_action_set_range(DP_ActionCtx *ctx, uint64_t first_block, uint64_t blocks)
{
    if (blocks == 0 || first_block >= ctx->blks_total || blocks > ctx->blks_total - first_block) {
        dp_log(DP_LOG_ERROR, "blocks %llu..%llu are not on %s (%llu blocks)\n",
               static_cast<unsigned long long>(first_block),
               static_cast<unsigned long long>(first_block + blocks - 1), ctx->dev->dev_path,
               static_cast<unsigned long long>(ctx->blks_total));
        return 1;
    }
    // The transfers follow the file position as well as blk_index; both
    // start at the first block of the range.
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    const off_t offset = static_cast<off_t>(first_block * ctx->blk_size);
    if (lseek(priv->fd, offset, SEEK_SET) != offset) {
        dp_log(DP_LOG_ERROR, "cannot seek to block %llu of %s\n",
               static_cast<unsigned long long>(first_block), ctx->dev->dev_path);
        return 1;
    }
    ctx->blk_index = first_block;
    ctx->performs_total = blocks;
    return 0;
}

int dp_action_set_check_span(DP_ActionCtx *ctx, uint64_t first_block, uint64_t blocks)
{
    const uint64_t loop_end = ctx->blk_index + ctx->performs_total;
    if (blocks == 0 || first_block > ctx->blk_index || first_block >= ctx->blks_total ||
        blocks > ctx->blks_total - first_block || first_block + blocks != loop_end || ctx->performs_total == 0) {
        dp_log(DP_LOG_ERROR, "blocks %llu..%llu of %s do not end where the range set does\n",
               static_cast<unsigned long long>(first_block), static_cast<unsigned long long>(first_block + blocks - 1),
               ctx->dev->dev_path);
        return 1;
    }
    ctx->check_first_block = first_block;
    ctx->check_blocks = blocks;
    return 0;
}

int dp_action_device_number(const DP_ActionCtx *ctx, dev_t *rdev)
{
    const auto *priv = static_cast<const blkio_priv *>(ctx->priv);
    const std::optional<dev_t> number = block_device_number_of(priv->fd);
    if (!number)
        return 1;
    *rdev = *number;
    return 0;
}

int dp_action_device_bytes(const DP_ActionCtx *ctx, uint64_t *bytes)
{
    const auto *priv = static_cast<const blkio_priv *>(ctx->priv);
    uint64_t now = 0;
    if (ioctl(priv->fd, BLKGETSIZE64, &now) != 0)
        return 1;
    *bytes = now;
    return 0;
}

int dp_action_reread_block(DP_ActionCtx *ctx, uint64_t block)
{
    const auto *priv = static_cast<const blkio_priv *>(ctx->priv);
    const uint64_t wanted = blkio_block_bytes(ctx, block);
    if (wanted == 0)
        return EIO;
    void *buf = nullptr;
    if (posix_memalign(&buf, static_cast<size_t>(sysconf(_SC_PAGESIZE)), ctx->blk_size) != 0)
        return ENOMEM;
    // The zero-fill's descriptor is open for writing only: a read of its
    // block goes through a second, read-only open of the same node.
    int fd = priv->fd;
    int own_fd = -1;
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        own_fd = ::open(ctx->dev->dev_path, O_RDONLY | BLKIO_OPEN_FLAGS | O_CLOEXEC);
        fd = own_fd;
    }
    int err = 0;
    if (fd < 0) {
        err = errno != 0 ? errno : EIO;
    } else {
        errno = 0;
        const ssize_t got = ::pread(fd, buf, wanted, static_cast<off_t>(block * ctx->blk_size));
        if (got != static_cast<ssize_t>(wanted))
            err = got < 0 && errno != 0 ? errno : EIO;
    }
    if (own_fd >= 0)
        ::close(own_fd);
    std::free(buf);
    return err;
}
