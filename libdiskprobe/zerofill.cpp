// SPDX-License-Identifier: GPL-2.0-or-later
// zerofill: overwrites the whole disk with zeros block by block; a failing
// block is recorded and skipped. The disk is opened exclusively, so that the
// kernel refuses a disk that is mounted, used as swap or part of a RAID.
// patternfill: the same write with each block's random pattern of the run's
// seed (pattern.h, dp_action_set_pattern), made into the block's buffer
// before its timed transfer.
#include "blkio.h"
#include "dp_pattern.h"

namespace {

int Open(DP_ActionCtx *ctx) { return blkio_open(ctx, BlkioAccess::write, BlkioBuffer::zeroed); }

int Close(DP_ActionCtx *ctx) { return blkio_close(ctx); }

uint64_t seed_of(DP_ActionCtx *ctx) { return static_cast<blkio_priv *>(ctx->priv)->pattern_seed; }

int BeginPattern(DP_ActionCtx *ctx)
{
    if (seed_of(ctx) != 0)
        return 0;
    dp_log(DP_LOG_ERROR, "%s: the random pattern's write has no seed\n", ctx->dev->dev_path);
    return 1;
}

void FillPattern(DP_ActionCtx *ctx, uint64_t block, void *buf, uint64_t bytes)
{
    dp_pattern_fill(buf, bytes, seed_of(ctx), block);
}

}  // namespace

DP_Action dp_zerofill = {
    .name = "zerofill",
    .priv_data_size = sizeof(blkio_priv),
    .open = Open,
    .close = Close,
    .writes = true,
    .queues = true,
};

DP_Action dp_patternfill = {
    .name = "patternfill",
    .priv_data_size = sizeof(blkio_priv),
    .open = Open,
    .close = Close,
    .begin = BeginPattern,
    .writes = true,
    .queues = true,
    .fill = FillPattern,
    .takes_seed = true,
};
