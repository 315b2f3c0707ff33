// SPDX-License-Identifier: GPL-2.0-or-later
// What the surface tests share: the private record, opening the disk for
// direct I/O, the bytes of a block on the disk, and closing.
#pragma once

#include <fcntl.h>

#include "libdiskprobe.h"

struct QueuedRun;

struct blkio_priv {
    int fd;     // the open device
    void *buf;  // one page-aligned block
    QueuedRun *queued;  // dp_action_set_queue's, or null: one block at a time
    uint64_t pattern_seed;  // dp_action_set_pattern's (zerofill, zeroverify), or 0: zeros
};

// Both tests bypass the page cache, wait for the data to be on the disk
// (so that a write's time is the disk's, not its cache's) and never update
// access times.
constexpr int BLKIO_OPEN_FLAGS = O_DIRECT | O_DSYNC | O_NOATIME | O_LARGEFILE;

enum class BlkioBuffer { as_allocated, zeroed };
// read_write opens for both, not exclusively: the read-back check after a
// zero-fill, which writes a few blocks of its own, is opened while the
// zero-fill's run still holds the disk exclusively (a second exclusive open
// would fail). A transfer is a read or a write.
// read_write_exclusive: both, holding the disk as a write does (a rewrite
// of single sectors).
enum class BlkioAccess { read, write, read_write, read_write_exclusive };

// Allocates the buffer, opens dev_path for `access` (a write also with
// O_EXCL) | BLKIO_OPEN_FLAGS, refuses a read-only disk for a write, takes the
// block geometry from the open device's own size and flushes the device's
// buffer cache. On failure returns 1 with nothing left allocated or open.
int blkio_open(DP_ActionCtx *ctx, BlkioAccess access, BlkioBuffer buffer);

// The bytes of block `block` that lie on the disk: blk_size, less for a
// partial last block, 0 past the end.
uint64_t blkio_block_bytes(const DP_ActionCtx *ctx, uint64_t block);

int blkio_close(DP_ActionCtx *ctx);
