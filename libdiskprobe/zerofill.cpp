// SPDX-License-Identifier: GPL-2.0-or-later
// zerofill: overwrites the whole disk with zeros block by block; a failing
// block is recorded and skipped. The disk is opened exclusively, so that the
// kernel refuses a disk that is mounted, used as swap or part of a RAID.
#include "blkio.h"

namespace {

int Open(DP_ActionCtx *ctx) { return blkio_open(ctx, BlkioAccess::write, BlkioBuffer::zeroed); }

int Perform(DP_ActionCtx *ctx)
{
    // The buffer is zeroed once at open and never written again.
    (void)blkio_transfer(ctx, BlkioAccess::write);
    return 0;  // a failing block never stops the run; its errno is the record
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
    .writes = true,
    .queues = true,
};
