// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/record_io.h"

// Gathers what a run left in its context into a plain RecordIo that can outlive it, and tells
// whether that differs from one synchronous block at a time. Only queue depth and engine are
// atomics, loaded relaxed; the rest are plain reads, so the worker must be done writing them.
RecordIo record_io_of(const DP_ActionCtx &ctx)
{
    RecordIo io;
    io.queue_depth = ctx.queue_depth.load(std::memory_order_relaxed);
    if (io.queue_depth < 1)
        io.queue_depth = 1;  // a context that never took a queue
    io.queue_auto = ctx.queue_auto != 0;
    io.engine = dp_queue_engine_name(ctx.queue_engine.load(std::memory_order_relaxed));
    io.io_uring_refused_errno = ctx.queue_refused_errno;
    // A depth without a positive speed is skipped, so the list may be shorter than four or empty.
    for (int i = 0; i < 4; ++i)
        if (ctx.queue_probe_mb_s[i] > 0)
            io.probe.push_back({DP_QUEUE_PROBE_DEPTHS[i], ctx.queue_probe_mb_s[i]});
    io.write_cache = ctx.write_cache != 0;
    io.flushes = ctx.flushes;
    io.flushes_failed = ctx.flushes_failed;
    io.flush_slowest_us = ctx.flush_slowest_us;
    io.io_class = record_io_class_name(ctx.io_class, ctx.io_level);
    io.io_class_errno = ctx.io_priority_errno;
    return io;
}

std::string record_io_class_name(int io_class, int level)
{
    if (io_class == DP_IO_CLASS_IDLE)
        return "idle";
    if (io_class == DP_IO_CLASS_BE)
        return "best-effort:" + std::to_string(level);
    return "";
}

bool record_io_queued(const RecordIo &io)
{
    return io.queue_depth > 1 || io.queue_auto || io.write_cache || io.engine != "sync";
}
