// SPDX-License-Identifier: GPL-2.0-or-later
// Runs one action on one disk to its end on the library's worker thread,
// while the calling thread waits for the end of the run or for a termination
// signal (SIGQUIT, SIGINT, SIGHUP, SIGTERM), which becomes the run's
// interrupt instead of ending the process.
//
// Both programs share this runner; what differs between them (where its
// messages go, how a failed open is shown) comes in as hooks.
#pragma once

#include <pthread.h>
#include <signal.h>

#include "libdiskprobe.h"

struct RunnerHooks {
    // A runner message, printf-style; the text carries its own newline.
    void (*say)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // The action could not be opened (no rights, a disk in use, no disk).
    void (*open_failed)(DP_Dev *dev);
    // The disk is under another vardo run's test, or its test lock cannot be
    // taken (disks/disk_lock.h); reason says which. Null: said through say.
    void (*lock_refused)(DP_Dev *dev, const char *reason) = nullptr;
};

// The signals that interrupt a run.
sigset_t runner_termination_set(void);

// The pieces of runner_run, for a runner of several disks at once; all of
// them are called on the one thread that waits.
//
// A worker started by runner_start_worker sends the end signal (the first
// real-time signal) to the thread that started it as soon as its loop has
// ended, so that the wait below returns at once instead of at the end of its
// one-second slice.
int runner_end_signal(void);

struct RunnerWorker {
    pthread_t thread;  // the worker
    pthread_t waiter;  // the thread that started it and is woken at its end
};

// Blocks the termination set, the end signal and SIGCONT (the worker
// takes that one itself) before any worker starts, so that the workers
// inherit the mask. 0, or the pthread_sigmask error.
int runner_block_signals(void);
// Starts the loop of ctx on its worker; the calling thread is the waiter.
// 0, or non-zero when the thread could not start.
int runner_start_worker(RunnerWorker *worker, DP_ActionCtx *ctx, DP_ProgressCb cb,
                        void *callback_priv);
// Waits in one-second slices until ended(arg) holds or a termination signal
// comes; true when a signal came (it is taken, never reaching its default
// action). Every the end signal makes it look at ended(arg) again.
bool runner_wait_for_end_or_signal(const RunnerHooks *hooks, bool (*ended)(void *arg), void *arg);
// After the workers have been joined: takes a termination signal that came
// as the runs ended by themselves (the user asked to stop a test, not to
// end the program) when `take_termination` is set, always takes the workers'
// end signals, then unblocks what runner_block_signals blocked. A second
// termination signal that came during the join stays pending when
// `take_termination` is not set, and takes its default effect here.
// 0, or the pthread_sigmask error.
int runner_unblock_signals(bool take_termination);

// The disk's test lock is taken after the open (so that a disk that cannot
// be opened is told as before) and held until the close.
// 0 when the run ended (completed or interrupted) and was closed; 1 when it
// was not started or the signals could not be unblocked afterwards.
// *interrupted (may be null) tells whether a signal ended the run.
int runner_run(const RunnerHooks *hooks, DP_Dev *dev, const char *action_name, DP_ProgressCb cb,
               void *callback_priv, int *interrupted);
