// SPDX-License-Identifier: GPL-2.0-or-later
// What a day-long unattended run shows while its disks are still being
// tested: every disk's report in the report folder from the first seconds,
// rewritten with "state": "running" every LIVE_REPORT_INTERVAL_S, and its
// metrics series rewritten every LIVE_METRICS_INTERVAL_S, with the age of
// the block in flight, so that a disk that stops answering shows on a
// dashboard while it hangs. A kill -9 or a power loss leaves the last
// checkpoint, whole, still saying "running".
//
// Threads: each disk's worker publishes a copy of its record when one is
// wanted (live_record_publish, between blocks, a relaxed load otherwise);
// one thread of LiveOutputs writes the files from the copies, so that
// neither a hung disk nor a slow folder holds up a worker or the progress.
// The worker ends the checkpoints (live_record_end) before it writes the
// disk's own outputs over them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "record/disk_record.h"
#include "writers/report_files.h"
#include "writers/report_seal.h"

struct DiskRun;

constexpr double LIVE_REPORT_INTERVAL_S = 10;
constexpr double LIVE_METRICS_INTERVAL_S = 10;

struct LiveRecord {
    std::atomic<bool> wanted{false};  // the writer asks the worker for a fresh copy
    // Held only to hand the copy over, never while a file is written: the
    // worker never waits on the folder.
    std::mutex copy_lock;
    std::optional<DiskRecord> copy;  // the worker's latest, as if it ended when taken
    // Held while a checkpoint is written, and by the worker's end of them.
    std::mutex write_lock;
    bool ended = false;  // the disk's own outputs are being written
    ReportCheckpoint checkpoint;
};

// On the worker, between blocks: a copy for the writer when one is wanted,
// or at once with `now` (at the start, before the first block).
void live_record_publish(LiveRecord &live, const DiskRecord &rec, bool now = false);
// On the worker, after the test and before its own outputs: no checkpoint
// is written after this returns; the checkpoint's name, for the outputs.
ReportCheckpoint live_record_end(LiveRecord &live);

struct LiveOutputsConfig {
    std::string report_dir;   // "" writes no checkpoints
    std::string metrics_dir;  // "" writes no live metrics
    FILE *messages = stderr;  // why a checkpoint could not be written, once a disk
    const SealKey *seal = nullptr;  // seals each checkpoint; null: unsealed
};

class LiveOutputs {
public:
    // runs[i]'s live record is lives[i] (null: none for that disk). Starts
    // the writer thread at once; it has nothing to do when the config asks
    // for no folder.
    LiveOutputs(const std::vector<DiskRun> &runs, std::vector<LiveRecord *> lives, LiveOutputsConfig config);
    // Stops and joins the writer thread.
    ~LiveOutputs();
    LiveOutputs(const LiveOutputs &) = delete;
    LiveOutputs &operator=(const LiveOutputs &) = delete;

private:
    struct Disk {
        const DiskRun *run;
        LiveRecord *live;
        double report_at = 0;   // seconds of the writer's clock when due
        double metrics_at = 0;
        uint64_t blocks_seen = 0;
        double last_block_unix = 0;
        bool said_failure = false;
    };

    void loop();
    void tick(Disk &disk, double now);

    std::vector<Disk> disks_;
    LiveOutputsConfig config_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
