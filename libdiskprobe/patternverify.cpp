// SPDX-License-Identifier: GPL-2.0-or-later
// patternverify: after a write of the random pattern ("patternfill"),
// reads the same blocks back and checks every byte against the block's
// pattern made again from the run's seed (dp_action_set_pattern): nothing
// of what was written is stored. A block that reads back otherwise is a
// mismatch at its first differing byte; one that holds another block's
// pattern of the seed (a write that landed elsewhere, a read served from
// elsewhere) names that block in blk_stamp_of. The pattern's every block
// carries the seed and its own number, so no stamp is written: the disk is
// opened for reading only, not exclusively, while the write's run still
// holds it exclusively.
#include "blkio.h"
#include "dp_pattern.h"

namespace {

int Open(DP_ActionCtx *ctx) { return blkio_open(ctx, BlkioAccess::read, BlkioBuffer::as_allocated); }

int Begin(DP_ActionCtx *ctx)
{
    if (static_cast<blkio_priv *>(ctx->priv)->pattern_seed != 0)
        return 0;
    dp_log(DP_LOG_ERROR, "%s: the read-back of the random pattern has no seed\n", ctx->dev->dev_path);
    return 1;
}

// The one-block loop's read and the queued loop's completed reads both
// come here, so that a block's finding never depends on how it was read.
void Check(DP_ActionCtx *ctx, uint64_t block, void *buf, uint64_t *mismatch_at, uint64_t *stamp_of)
{
    const uint64_t seed = static_cast<blkio_priv *>(ctx->priv)->pattern_seed;
    const uint64_t bytes = blkio_block_bytes(ctx, block);
    *mismatch_at = dp_pattern_first_difference(buf, bytes, seed, block);
    *stamp_of = DP_NO_STAMP;
    if (*mismatch_at == DP_NO_MISMATCH)
        return;
    const uint64_t named = dp_pattern_block_of(buf, bytes, seed, block);
    if (named < ctx->blks_total)
        *stamp_of = named;
}

int Close(DP_ActionCtx *ctx) { return blkio_close(ctx); }

}  // namespace

DP_Action dp_patternverify = {
    .name = "patternverify",
    .priv_data_size = sizeof(blkio_priv),
    .open = Open,
    .close = Close,
    .begin = Begin,
    .check = Check,
    .queues = true,
    .takes_seed = true,
};
