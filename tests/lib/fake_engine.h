// SPDX-License-Identifier: GPL-2.0-or-later
// A fake engine for the tests of the block loop and of what runs it: runs
// on no device, each block answered as the test says, one at a time on the
// loop's thread, as the synchronous engine does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "io_engine.h"
#include "libdiskprobe.h"

namespace libtest {

// The answer for one block: the bytes transferred or -errno; with refuse,
// the submit that carries it fails with `result` instead (the block and
// those after it never reach a device).
struct FakeAnswer {
    long result;
    bool refuse = false;
};

// Called in the submit of each block; empty: every block whole at once.
// Set before the run, left alone while it goes on.
extern std::function<FakeAnswer(uint64_t block, size_t bytes)> fake_answer;

extern const IoEngineOps fake_engine;

// For an action's open (its record begins with blkio_priv): `blocks`
// blocks of `blk_size` bytes on no device, answered by fake_engine. 0, or 1
// when out of memory.
int fake_run_open(DP_ActionCtx *ctx, uint64_t blocks, uint64_t blk_size);
// For the action's close.
int fake_run_close(DP_ActionCtx *ctx);

}  // namespace libtest
