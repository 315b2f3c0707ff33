// SPDX-License-Identifier: GPL-2.0-or-later
// Single sectors of an open run's disk, untimed: the read that finds which
// sectors of a failing block fail, and "sectorfix", the exclusive run that
// writes zeros over exactly the sectors a read test found unreadable (a
// drive reallocates a pending sector when it is written) and reads each
// back. Its block loop is not used.
#include "blkio.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace {

bool span_ok(const DP_ActionCtx *ctx, uint64_t offset_bytes, uint32_t bytes)
{
    return bytes != 0 && bytes <= ctx->blk_size && offset_bytes < ctx->dev_bytes &&
           bytes <= ctx->dev_bytes - offset_bytes;
}

// 0, or the errno of a failed or short transfer (EIO when it gave none).
int transfer_result(ssize_t done, uint32_t wanted)
{
    if (done == static_cast<ssize_t>(wanted))
        return 0;
    return done < 0 && errno != 0 ? errno : EIO;
}

int Open(DP_ActionCtx *ctx) { return blkio_open(ctx, BlkioAccess::read_write_exclusive, BlkioBuffer::zeroed); }

int Close(DP_ActionCtx *ctx) { return blkio_close(ctx); }

}  // namespace

int dp_action_read_at(DP_ActionCtx *ctx, uint64_t offset_bytes, uint32_t bytes)
{
    if (!span_ok(ctx, offset_bytes, bytes))
        return EINVAL;
    const auto *priv = static_cast<const blkio_priv *>(ctx->priv);
    // The zero-fill's descriptor is open for writing only; its buffer holds
    // the zeros it writes and must not take what is read.
    if ((fcntl(priv->fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
        return EBADF;
    errno = 0;
    const ssize_t got = ::pread(priv->fd, priv->buf, bytes, static_cast<off_t>(offset_bytes));
    return transfer_result(got, bytes);
}

int dp_action_write_zeros_at(DP_ActionCtx *ctx, uint64_t offset_bytes, uint32_t bytes)
{
    if (!ctx->action->writes_sectors)
        return EBADF;
    if (!span_ok(ctx, offset_bytes, bytes))
        return EINVAL;
    const auto *priv = static_cast<const blkio_priv *>(ctx->priv);
    std::memset(priv->buf, 0, bytes);
    errno = 0;
    const ssize_t put = ::pwrite(priv->fd, priv->buf, bytes, static_cast<off_t>(offset_bytes));
    return transfer_result(put, bytes);
}

DP_Action dp_sectorfix = {
    .name = "sectorfix",
    .priv_data_size = sizeof(blkio_priv),
    .open = Open,
    .close = Close,
    .writes_sectors = true,
};
