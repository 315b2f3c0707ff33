// SPDX-License-Identifier: GPL-2.0-or-later
// One action on one disk, run to its end by the runner of several disks
// with that one disk: the calling thread waits for the end of the run or a
// termination signal (SIGQUIT, SIGINT, SIGHUP, SIGTERM), which stops the run
// after its block in progress instead of ending the process; a second one
// ends the program.
//
// The interactive menus of both programs run their tests through this;
// what differs between them (where its messages go, how a failed open is
// shown) comes in as hooks.
#pragma once

#include "libdiskprobe.h"
#include "session/multi_runner.h"

struct RunnerHooks {
    // A runner message, printf-style; the text carries its own newline.
    void (*say)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // The action could not be opened (no rights, a disk in use, no disk).
    void (*open_failed)(DP_Dev *dev);
    // The disk is under another vardo run's test, or its test lock cannot be
    // taken (disks/disk_lock.h); reason says which. Null: said through say.
    void (*lock_refused)(DP_Dev *dev, const char *reason) = nullptr;
};

// The disk's test lock is taken after the open (so that a disk that cannot
// be opened is told so by the open's own message) and held until the close.
// 0 when the run ended (completed or interrupted) and was closed; 1 when it
// was not started. cb is called on the worker after every block; non-zero
// stops the run. *interrupted (may be null) tells whether a signal ended
// the run.
int runner_run(const RunnerHooks *hooks, DP_Dev *dev, const char *action_name, DP_ProgressCb cb,
               void *callback_priv, int *interrupted);
