// SPDX-License-Identifier: GPL-2.0-or-later
// Narrowing: after a read test's pass, each failing block is read again one
// logical sector at a time, to find which sectors fail (usually one or a few
// of a block's 128 or 16), so that the report and the bad-block list name
// the drive's own sectors rather than whole 64 KiB blocks.
#pragma once

#include "libdiskprobe.h"
#include "record/disk_record.h"

// On the disk's worker, after the pass and while its run is still open:
// narrows the first rec.narrow_limit failing blocks of the pass into
// rec.narrowed, also those of a test that stopped the disk itself
// (--max-errors, a size change). A stop (ctx->interrupt) ends it after the
// sector in progress, as it ends the pass; a test a signal stopped, or whose
// disk stopped answering (every sector would only fail again), is not
// narrowed, and rec.not_narrowed says why.
void narrow_failing_blocks(DP_ActionCtx *ctx, DiskRecord &rec);
