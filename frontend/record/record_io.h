// SPDX-License-Identifier: GPL-2.0-or-later
// How a test's blocks went to the disk: how many at a time, on which
// engine, what auto's probe measured, and the write cache's flushes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libdiskprobe.h"

struct ProbeStep {
    int depth;
    double mb_per_s;  // 10^6 bytes per second
};

struct RecordIo {
    int queue_depth = 1;       // blocks in flight at most (auto: what it chose)
    bool queue_auto = false;   // chosen by the probe
    std::string engine = "sync";
    int io_uring_refused_errno = 0;  // io_uring_setup's refusal when another engine stood in
    std::vector<ProbeStep> probe;    // auto: each depth it measured
    bool write_cache = false;
    uint64_t flushes = 0;
    uint64_t flushes_failed = 0;
    uint64_t flush_slowest_us = 0;
    // --io-class: "idle", "best-effort:N", "" when none was asked; the
    // errno of ioprio_set when the worker could not take it.
    std::string io_class;
    int io_class_errno = 0;
};

// "idle", "best-effort:4"; "" for DP_IO_CLASS_NONE.
std::string record_io_class_name(int io_class, int level);

// After the run's loop, on its worker (or once it has been joined).
RecordIo record_io_of(const DP_ActionCtx &ctx);
// Whether the blocks went otherwise than one at a time, synchronously.
bool record_io_queued(const RecordIo &io);
