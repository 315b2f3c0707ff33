// SPDX-License-Identifier: GPL-2.0-or-later
// The seed of a run of the random pattern's write and of its read-back.
#include "blkio.h"
#include "dp_pattern.h"

int dp_action_set_pattern(DP_ActionCtx *ctx, uint64_t seed)
{
    if (seed == 0 || !ctx->action->takes_seed)
        return 1;
    static_cast<blkio_priv *>(ctx->priv)->pattern_seed = seed;
    return 0;
}
