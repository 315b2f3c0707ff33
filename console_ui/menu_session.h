// SPDX-License-Identifier: GPL-2.0-or-later
// A test chosen at the numbered prompts, run on the listed disk through the
// shared session (session/disk_session.h): its checks, its disk lock and its
// record, with no outputs. The lines the prompts have always printed for a
// disk that cannot be tested go to standard output; the session's own
// messages to standard error.
#pragma once

#include "libdiskprobe.h"
#include "session/disk_session.h"

// A write is asked for only once the user has confirmed it. cb prints each
// block's line on the disk's worker. 0 when the test ran (to its end, or
// stopped by a termination signal); 1 when it was not started.
int menu_session_run(const DP_Dev *dev, SessionTest test, DP_ProgressCb cb);
