// readtest: reads the whole disk block by block; a failing block is recorded
// and skipped. Reading a disk that the system is using is harmless, so the
// disk is not opened exclusively.
#include <unistd.h>

#include "blkio.h"

namespace {

int Open(DP_ActionCtx *ctx) { return blkio_open(ctx, O_RDONLY, BlkioBuffer::as_allocated); }

int Perform(DP_ActionCtx *ctx)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    blkio_step(ctx, ::read(priv->fd, priv->buf, ctx->blk_size));
    return 0;  // a failing block never stops the run
}

int Close(DP_ActionCtx *ctx) { return blkio_close(ctx); }

}  // namespace

DP_Action readtest = {
    .name = "readtest",
    .priv_data_size = sizeof(blkio_priv),
    .open = Open,
    .perform = Perform,
    .close = Close,
    .next = nullptr,
};
