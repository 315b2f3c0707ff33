// SPDX-License-Identifier: GPL-2.0-or-later
#include "block_lines.h"

#include <cstdio>

#include "output_check.h"
#include "base/terminal_text.h"

namespace {

// Non-zero (which stops the run) once standard output cannot be written:
// the results would be lost.
int print_block_line(const DP_ActionCtx *ctx, const char *title_fmt, const char *line_fmt)
{
    if (ctx->performs_executed == 1)
        std::printf(title_fmt, terminal_safe(ctx->dev->dev_fs_name).c_str(),
                    static_cast<unsigned long long>(ctx->blk_size));
    std::printf(line_fmt, static_cast<unsigned long long>(ctx->blk_index),
                static_cast<unsigned long long>(ctx->blks_total),
                static_cast<unsigned long long>(ctx->blk_access_time), ctx->blk_access_errno);
    // Each line is out before the next block starts, so an interrupted or
    // killed run has shown every block it did.
    return output_flush() ? 0 : 1;
}

}  // namespace

int readtest_print_cb(DP_ActionCtx *ctx, void *)
{
    return print_block_line(ctx, "Performing read-test of '%s' with block size of %llu bytes\n",
                            "Block #%llu (total %llu) read in %llu mcs. Errno %d\n");
}

int zerofill_print_cb(DP_ActionCtx *ctx, void *)
{
    return print_block_line(ctx,
                            "Performing 'write zeros' test of '%s' with block size of %llu bytes\n",
                            "Block #%llu (total %llu) written in %llu mcs. Errno %d\n");
}
