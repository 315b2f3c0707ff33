// Runs one action on one disk to its end on the library's worker thread,
// while the calling thread waits for the end of the run or for a termination
// signal (SIGQUIT, SIGINT, SIGHUP, SIGTERM), which becomes the run's
// interrupt instead of ending the process.
//
// Both programs share this runner; what differs between them (where its
// messages go, how a failed open is shown) comes in as hooks.
#pragma once

#include <signal.h>

#include "libdiskprobe.h"

struct RunnerHooks {
    // A runner message, printf-style; the text carries its own newline.
    void (*say)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // The action could not be opened (no rights, a disk in use, no disk).
    void (*open_failed)(DP_Dev *dev);
};

// The signals that interrupt a run.
sigset_t runner_termination_set(void);

// 0 when the run ended (completed or interrupted) and was closed; 1 when it
// was not started or the signals could not be unblocked afterwards.
// *interrupted (may be null) tells whether a signal ended the run.
int runner_run(const RunnerHooks *hooks, DP_Dev *dev, const char *action_name, DP_ProgressCb cb,
               void *callback_priv, int *interrupted);
