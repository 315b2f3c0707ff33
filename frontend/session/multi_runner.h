// SPDX-License-Identifier: GPL-2.0-or-later
// Runs opened surface tests on several disks at the same time: one worker
// thread per disk with the library's timed block loop and real-time
// priority, each filling its disk's DiskRecord, while the calling thread
// waits for them all, shows progress, and turns the first termination
// signal (SIGQUIT, SIGINT, SIGHUP, SIGTERM) into a stop of every disk after
// its block in progress. A second signal ends the program at once; with a
// hook for a disk taken over (MultiRunDiskDone::taken_over), once every
// disk's record has been written, and a stop waits at most STOP_WAIT_MS
// for a block that the disk does not answer.
#pragma once

#include <signal.h>

#include <memory>
#include <vector>

#include "libdiskprobe.h"
#include "record/disk_record.h"
#include "session/disk_stop.h"
#include "session/live_outputs.h"
#include "session/record_share.h"

// How long a stop waits for the blocks in flight before the runner closes
// the records of the disks that have not answered (milliseconds).
constexpr int STOP_WAIT_MS = 10000;

struct DiskRun {
    DP_ActionCtx *ctx;   // opened, its range set; its owner's, not the runner's
    DiskRecord *record;  // laid out for the range and filled by the worker, or null
    void *owner = nullptr;  // the caller's, for its hooks
    bool started = false;   // set by the runner: false when no worker could start
    int start_error = 0;    // set by the runner: why not, as the thread library said (EAGAIN...)
    // A zero-fill's read-back check ("zeroverify"), opened over the same
    // range while ctx holds the disk, or null: run by the same worker after
    // ctx's loop unless that was stopped; its owner's, not the runner's.
    DP_ActionCtx *verify_ctx = nullptr;
    // On the worker after every block of ctx's loop, once the record has it
    // (a screen's map); non-zero stops the loop. May be null.
    DP_ProgressCb block_done = nullptr;
    void *block_priv = nullptr;
    // When the disk's test stops by itself (a vanished disk, --max-errors),
    // used on its worker with the record; null: it goes on to the end of
    // its range.
    DiskStop *stop = nullptr;
    // On the disk's own worker, at normal priority, before the block loop:
    // what must come first on that disk (the drive's self-test), stopped by
    // the same signal as the loop (it polls ctx->interrupt). A disk stopped
    // meanwhile tests no block and ends interrupted. May be null.
    void (*before)(DiskRun &run, void *priv) = nullptr;
    void *before_priv = nullptr;
    // The checkpoints and live metrics of the record; null: none.
    LiveRecord *live = nullptr;
    // The record as its worker shares it; made by the runner when null.
    std::shared_ptr<RecordShare> share = nullptr;
    // Set by the runner: the run did not wait for this disk's worker any
    // longer (the record taken over). Its worker still uses ctx (and
    // verify_ctx), which must then never be closed: the process ends with
    // them.
    bool abandoned = false;
};

struct MultiRunDiskDone {
    // On the disk's own worker, once its record is complete (the block loop
    // ended, the record finished), at normal priority, while the other
    // disks may still run: the place for what follows a test of one disk.
    // It writes the disk's outputs only once record_share_claim_outputs(
    // OUTPUTS_BY_WORKER) says so, and sets outputs_done after them. May be
    // null.
    void (*call)(DiskRun &run, void *priv) = nullptr;
    void *priv = nullptr;
    // On the calling thread, in the worker's place: the disk's record,
    // interrupted and finished by the runner (when `left` is set, with that
    // block left in flight; `kernel_holds`: the worker waits in the kernel,
    // which keeps the process until the disk answers). Its outputs are
    // claimed for the runner already. Called when a stop has waited
    // STOP_WAIT_MS for the disk, or a second signal came; then also for a
    // disk whose worker had not yet claimed its outputs after its loops,
    // with the record as they ended and no `left`. Null: a stop waits for
    // every block, and a second signal ends the program once the blocks in
    // flight are done, whatever the hooks are doing.
    void (*taken_over)(DiskRun &run, DiskRecord &rec, const InFlightBlock *left, bool kernel_holds,
                       void *priv) = nullptr;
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
    // When setup_failed: the call that failed ("pthread_sigmask",
    // "signalfd", "eventfd") and its error number.
    const char *setup_call = nullptr;
    int setup_errno = 0;
};

// Any thread while the run goes on: how long the disk's oldest block in
// flight has waited, in microseconds, as dp_action_inflight_us(), 0 while
// none waits or the run's loop has ended; once the read-back has begun, its
// blocks (the zero-fill's loop has ended then).
uint64_t disk_run_inflight_us(const DiskRun &run, uint64_t *block, int *flush = nullptr);

// The signals that stop a run: SIGQUIT, SIGINT, SIGHUP, SIGTERM.
sigset_t runner_termination_set(void);

// Every run ends (completed or stopped) before this returns; the records
// are then the caller's. The calling thread's signal mask is as it was
// when this returns (a caller that blocked the termination signals
// beforehand has one that came earlier taken as the first one here: every
// disk stops at once, interrupted); meanwhile it blocks the termination signals (taken
// through a signalfd) and SIGCONT (each worker takes that one itself, so
// that it learns of a stop before it times the block in flight). Threads
// of the caller's own that run meanwhile must block them too.
//
// A termination signal that comes once every disk has ended by itself asked
// to stop a test, not to end the program: it is taken and changes nothing.
// The second one after a stop ends the program as that signal, through the
// handler the program has for it (which may restore a terminal first),
// also when it comes while the workers are being joined; with a
// taken_over hook only after every disk's outputs have been written (by
// its worker, or by the hook in its place), never in the middle of them.
MultiRunResult multi_runner_run(std::vector<DiskRun> &runs, const MultiRunProgress &progress,
                                const MultiRunDiskDone &disk_done = {});
