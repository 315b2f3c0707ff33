// SPDX-License-Identifier: GPL-2.0-or-later
// What a run's block loop holds beside the surface test's own record: its
// engine, the descriptor its transfers go to, and the buffers of the blocks
// in flight. Made by dp_action_set_queue(), or by the loop for a run without
// a queue (one block at a time on the synchronous engine); freed by
// blkio_close().
#pragma once

#include <vector>

#include "io_engine.h"
#include "libdiskprobe.h"

struct QueuedRun {
    const IoEngineOps *ops = nullptr;
    IoEngine *engine = nullptr;  // null until started
    int depth_max = 1;           // buffers and engine room
    int refused_errno = 0;       // io_uring's refusal, when another engine stands in
    bool write = false;
    bool write_cache = false;
    int fd = -1;       // where the transfers go
    int own_fd = -1;   // the device opened again without O_DSYNC (write cache), or -1
    // The test's own block, not owned: the zeros of a write, and the one
    // buffer of a run with one block in flight.
    void *zeros = nullptr;
    // With more than one block in flight, one per block, owned: for reads,
    // and for writes of an action that fills its blocks.
    std::vector<void *> buffers;
    std::vector<void *> free_buffers;

    void *take_buffer();
    void give_buffer(void *buf);
};

// depth DP_QUEUE_AUTO: room for the probe's deepest step. Tries io_uring
// here; null on failure, logged.
QueuedRun *queued_run_new(DP_ActionCtx *ctx, int depth, bool write_cache);
// One block at a time on `ops`: the synchronous engine of a run without a
// queue. Null when out of memory.
QueuedRun *queued_run_new_on(DP_ActionCtx *ctx, const IoEngineOps *ops);
// Between dp_action_open() and the loop, for the library's tests: the run's
// blocks go one at a time to `ops` (a fake engine) instead of the device.
// 1 when the run has its queue already or memory runs out.
int queued_run_use_engine(DP_ActionCtx *ctx, const IoEngineOps *ops);
// On the loop's thread, so that an engine's threads inherit its priority:
// the thread engine where io_uring was refused, one block at a time where no
// thread can start. 0, or 1 (logged) when no engine can run.
int queued_run_start_engine(DP_ActionCtx *ctx, QueuedRun *run);
void queued_run_stop_engine(QueuedRun *run);
void queued_run_free(QueuedRun *run);
