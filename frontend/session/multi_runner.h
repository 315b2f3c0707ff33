// SPDX-License-Identifier: GPL-2.0-or-later
// Runs opened surface tests on several disks at the same time: one worker
// thread per disk with the library's timed block loop and real-time
// priority, each filling its disk's DiskRecord, while the calling thread
// waits for them all, shows progress, and turns the first termination
// signal (SIGQUIT, SIGINT, SIGHUP, SIGTERM) into a stop of every disk after
// its block in progress. A second signal ends the program at once.
#pragma once

#include <vector>

#include "libdiskprobe.h"
#include "record/disk_record.h"
#include "session/disk_stop.h"
#include "session/live_outputs.h"

struct DiskRun {
    DP_ActionCtx *ctx;   // opened, its range set; closed by the caller
    DiskRecord *record;  // laid out for the range; filled by the worker
    void *owner = nullptr;  // the caller's, for its hooks
    bool started = false;   // set by the runner: false when no worker could start
    // A zero-fill's read-back check ("zeroverify"), opened over the same
    // range while ctx holds the disk, or null: run by the same worker after
    // ctx's loop unless that was stopped; closed by the caller.
    DP_ActionCtx *verify_ctx = nullptr;
    // When the disk's test stops by itself (a vanished disk, --max-errors),
    // used on its worker; null: it goes on to the end of its range.
    DiskStop *stop = nullptr;
    // On the disk's own worker, at normal priority, before the block loop:
    // what must come first on that disk (the drive's self-test), stopped by
    // the same signal as the loop (it polls ctx->interrupt). A disk stopped
    // meanwhile tests no block and ends interrupted. May be null.
    void (*before)(DiskRun &run, void *priv) = nullptr;
    void *before_priv = nullptr;
    // Copies of the record for the checkpoints and live metrics, published
    // on its worker; null: none.
    LiveRecord *live = nullptr;
};

struct MultiRunDiskDone {
    // On the disk's own worker, once its record is complete (the block loop
    // ended, the record finished), at normal priority, while the other
    // disks may still run: the place for what follows a test of one disk.
    // May be null.
    void (*call)(DiskRun &run, void *priv) = nullptr;
    void *priv = nullptr;
};

struct MultiRunProgress {
    // On the calling thread, every interval_ms while the disks run, when a
    // disk ends, and once more (last = true) after the workers have been
    // joined, when the records may be read whole. May be null.
    void (*show)(const std::vector<DiskRun> &runs, bool last, void *priv) = nullptr;
    void *priv = nullptr;
    int interval_ms = 1000;
};

struct MultiRunResult {
    bool interrupted = false;   // a signal stopped the disks
    bool setup_failed = false;  // the signals could not be taken; nothing ran
};

// Every run ends (completed or stopped) before this returns; the records
// are then the caller's. The termination signals are blocked while it
// runs and then given back the caller's mask: a caller that blocked them
// beforehand has a signal that came earlier taken as the first one here
// (every disk stops at once, interrupted), and keeps them blocked after.
MultiRunResult multi_runner_run(std::vector<DiskRun> &runs, const MultiRunProgress &progress,
                                const MultiRunDiskDone &disk_done = {});
