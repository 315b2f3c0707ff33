// SPDX-License-Identifier: GPL-2.0-or-later
// readtest: reads the whole disk block by block; a failing block is recorded
// and skipped. Reading a disk that the system is using is harmless, so the
// disk is not opened exclusively.
#include "blkio.h"

namespace {

int Open(DP_ActionCtx *ctx) { return blkio_open(ctx, BlkioAccess::read, BlkioBuffer::as_allocated); }

int Close(DP_ActionCtx *ctx) { return blkio_close(ctx); }

}  // namespace

DP_Action dp_readtest = {
    .name = "readtest",
    .priv_data_size = sizeof(blkio_priv),
    .open = Open,
    .close = Close,
    .queues = true,
};
