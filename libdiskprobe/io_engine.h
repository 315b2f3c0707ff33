// SPDX-License-Identifier: GPL-2.0-or-later
// The engines of a queued run: a table of operations each, so that the
// queued loop never knows which one carries its blocks. All of an engine's
// operations are called on the loop's thread; an engine's own threads (the
// thread engine's) never touch the loop's state.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

struct IoEngine;

struct IoRequest {
    uint64_t tag;  // the loop's, handed back with the completion
    bool write;
    int fd;
    void *buf;
    size_t bytes;
    off_t offset;
};

struct IoCompletion {
    uint64_t tag;
    long result;    // bytes transferred, or -errno
    timespec done;  // DP_CLOCK when the completion was seen
};

struct IoEngineOps {
    int engine;  // DP_ENGINE_*
    // Room for *depth requests in flight. 0, or the errno of the refusal
    // (io_uring_setup's EPERM or ENOSYS where it is forbidden). An engine
    // that can take fewer but at least one lowers *depth to what it took
    // (the thread engine: the threads that could start).
    int (*start)(IoEngine **engine, int *depth);
    // Takes a request for the next submit; never more than `depth` in flight.
    void (*queue)(IoEngine *engine, const IoRequest &request);
    // Hands every queued request to the kernel (or the threads). 0, or -errno.
    int (*submit)(IoEngine *engine);
    // Up to `max` completions into out. wait_us < 0: at least one (there is
    // at least one in flight); 0: those already there; above 0: at least one
    // unless wait_us microseconds pass first. The count, or -errno.
    int (*reap)(IoEngine *engine, IoCompletion *out, int max, int64_t wait_us);
    // Every request has completed and been reaped before.
    void (*stop)(IoEngine *engine);
};

extern const IoEngineOps io_engine_uring;
extern const IoEngineOps io_engine_threads;
// One request at a time, done in submit: a run without a queue, and the
// last way out of a queued one.
extern const IoEngineOps io_engine_sync;

// The positional transfer of one request on the calling thread; its
// completion's `done` is left for the caller to stamp.
IoCompletion io_transfer(const IoRequest &request);
