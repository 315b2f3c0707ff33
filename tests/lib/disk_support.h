// SPDX-License-Identifier: GPL-2.0-or-later
// Running the built-in actions over the rig's disks and recording, block by
// block, what the progress callback sees.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "lib_support.h"

namespace libtest {

struct BlockSeen {
    uint64_t blk_index;  // after the step
    int error;           // blk_access_errno
    uint64_t time_us;    // blk_access_time
    bool content_ok;     // readtest only: the buffer holds this block's bytes
};

struct RunRecord {
    int open_result = -1;
    int loop_result = -1;
    uint64_t blk_size = 0, blks_total = 0, performs_total = 0, performs_executed = 0;
    int finished = 0;
    std::vector<BlockSeen> blocks;
};

struct RunOptions {
    // The disk's expected content (readtest compares every good block with it).
    const std::string *content = nullptr;
    // Called from the callback after block `after_block` (0-based) was recorded.
    uint64_t after_block = UINT64_MAX;
    std::function<void()> then;
    bool detached = false;  // on the library's worker thread, as the front ends run it
};

// Opens `action_name` on `device` with `capacity`, runs it to its end and closes it.
RunRecord run_action(const char *action_name, const std::string &device, uint64_t capacity,
                     const RunOptions &options = {});

std::string read_file(const std::string &path, uint64_t size);

}  // namespace libtest
