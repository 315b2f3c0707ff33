// SPDX-License-Identifier: GPL-2.0-or-later
// A scripted action for the framework's tests, its blocks answered by the
// fake engine: steps (blocks) count from 1; what it was told to do and what
// it saw live in one process-wide script, written by the test before the run
// and read after the run (after the join). A failing step is a submit the
// engine refuses with fail_value; an errno step, a block that fails with
// errno_value.
#pragma once

#include "libdiskprobe.h"

namespace libtest {

constexpr int kFakePrivBytes = 96;
constexpr uint64_t kFakeBlockBytes = 4096;

struct Script {
    int open_result = 0;
    uint64_t performs_total = 0;
    int fail_step = 0, fail_value = 0;
    int errno_step = 0, errno_value = 0;
    int slow_step = 0;  // -1: every step
    unsigned slow_ms = 0;
    // seen
    int opens = 0, performs = 0, closes = 0;
    bool priv_was_zero = false;
};
extern Script script;
extern DP_Action fake_action;

void sleep_ms(unsigned ms);

}  // namespace libtest
