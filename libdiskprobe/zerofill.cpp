// zerofill: overwrites the whole disk with zeros block by block; a failing
// block is recorded and skipped. The disk is opened exclusively, so that the
// kernel refuses a disk that is mounted, used as swap or part of a RAID.
#include <unistd.h>

#include "blkio.h"

namespace {

int Open(DP_ActionCtx *ctx) { return blkio_open(ctx, O_WRONLY | O_EXCL, BlkioBuffer::zeroed); }

int Perform(DP_ActionCtx *ctx)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    // The buffer is zeroed once at open and never written again.
    blkio_step(ctx, ::write(priv->fd, priv->buf, ctx->blk_size));
    return 0;  // a failing block never stops the run
}

int Close(DP_ActionCtx *ctx) { return blkio_close(ctx); }

}  // namespace

DP_Action zerofill = {
    .name = "zerofill",
    .priv_data_size = sizeof(blkio_priv),
    .open = Open,
    .perform = Perform,
    .close = Close,
    .next = nullptr,
};
