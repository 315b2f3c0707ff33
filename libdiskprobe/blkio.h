// What the two surface tests share: the private record, opening the disk for
// direct I/O, stepping past a failed block, and closing.
#pragma once

#include <fcntl.h>

#include "libdiskprobe.h"

struct blkio_priv {
    int fd;     // the open device
    void *buf;  // one page-aligned block
};

// Both tests bypass the page cache and never update access times.
constexpr int BLKIO_OPEN_FLAGS = O_DIRECT | O_DSYNC | O_NOATIME | O_LARGEFILE;

enum class BlkioBuffer { as_allocated, zeroed };

// Sets the block geometry, allocates the buffer, opens dev_path with
// access_flags | BLKIO_OPEN_FLAGS and flushes the device's buffer cache.
// On failure returns 1 with nothing left allocated or open.
int blkio_open(DP_ActionCtx *ctx, int access_flags, BlkioBuffer buffer);

// After a transfer of `transferred` bytes (or -1) for the block just done:
// advances blk_index and, unless the whole block moved, moves the file
// position to the next block boundary, keeping errno for the caller.
void blkio_step(DP_ActionCtx *ctx, ssize_t transferred);

int blkio_close(DP_ActionCtx *ctx);
