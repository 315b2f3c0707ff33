// SPDX-License-Identifier: GPL-2.0-or-later
// The random pattern of a write test: every block's bytes made from a seed
// and the block's number, so that each block differs from every other (a
// controller that compresses or deduplicates cannot swallow it) and its
// read-back generates them again instead of storing them.
//
// A block's first 16 bytes are the seed and the block's number (two
// 64-bit words in the machine's byte order); every later 4 bytes are a
// counter-based mix (murmur3's 32-bit finaliser) of the lane's index in the
// block offset by the low half of a key made from the seed and the block's
// number (splitmix64's finaliser), its high half laid over it: any lane can
// be made on its own, eight at once in a vector register, and the data
// found in a wrong place names the block it was written for. A block may
// be short (the disk's last); its bytes are then the first ones of a whole
// block's.
#pragma once

#include <cstdint>

#include "libdiskprobe.h"

// Fills `bytes` (a multiple of 8) at `buf` (8-byte aligned) with block
// `block`'s pattern of `seed`.
void dp_pattern_fill(void *buf, uint64_t bytes, uint64_t seed, uint64_t block);

// Bytes from the block's start to the first byte of `buf` that is not block
// `block`'s pattern of `seed`, or DP_NO_MISMATCH when all `bytes` are.
uint64_t dp_pattern_first_difference(const void *buf, uint64_t bytes, uint64_t seed, uint64_t block);

// The other block whose pattern of `seed` the data at `buf` is (its header
// names it and its first sector, or all of a shorter block, is that block's
// pattern), or DP_NO_STAMP: the data of no block of this seed, or of
// `block` itself.
uint64_t dp_pattern_block_of(const void *buf, uint64_t bytes, uint64_t seed, uint64_t block);

// A seed for a new run: random, never 0 (0 is no pattern's).
uint64_t dp_pattern_new_seed(void);

// Between dp_action_open() and the block loop of "patternfill" (the
// zero-fill's write with each block's pattern instead of zeros) or of
// "patternverify" (its read-back, see patternverify.cpp): the seed of both,
// the same for the two. 1 (nothing changed) for seed 0 or another action;
// a run without a seed refuses to begin its loop.
int dp_action_set_pattern(DP_ActionCtx *ctx, uint64_t seed);
