// SPDX-License-Identifier: GPL-2.0-or-later
// The bad-block list of one test in the form that `e2fsck -l FILE` and
// `mke2fs -l FILE` read: one decimal block number per line, in file-system
// blocks counted from the disk's first byte, listing every file-system block
// that overlaps a failing test block, or, for a block that narrowing read
// again sector by sector, every one that holds a failing sector of it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "record/disk_record.h"

constexpr uint64_t FS_BLOCK_BYTES_DEFAULT = 4096;

// Whether fs_block_bytes is a block size of the ext file systems: a power of
// two from 1024 to 65536.
bool badblocks_block_size_valid(uint64_t fs_block_bytes);

// The list to out; false on a write error.
bool badblocks_write(FILE *out, const DiskRecord &rec, uint64_t fs_block_bytes);
