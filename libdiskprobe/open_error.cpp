// SPDX-License-Identifier: GPL-2.0-or-later
#include "open_error.h"

#include "libdiskprobe.h"

namespace {

// Starts at 0 in each thread, so one that recorded no failure reads 0.
thread_local int last_open_error = 0;

}  // namespace

void dp_action_open_error_set(int error) { last_open_error = error; }

int dp_action_open_error(void) { return last_open_error; }
