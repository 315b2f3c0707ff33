// SPDX-License-Identifier: GPL-2.0-or-later
// What a day-long unattended run shows while its disks are still being
// tested: every disk's report in the report folder from the first seconds,
// rewritten with "state": "running" every LIVE_REPORT_INTERVAL_S, and its
// metrics series rewritten every LIVE_METRICS_INTERVAL_S, with the age of
// the block in flight, so that a disk that stops answering shows on a
// dashboard while it hangs. A kill -9 or a power loss leaves the last
// checkpoint, whole, still saying "running".
//
// The checkpoint says where the test is (its phase, the blocks done and
// read back, the block in flight and how long it has waited, the write
// cache's blocks written), whatever the blocks do: the writer copies the
// record under its share's lock (session/record_share.h) at each write, so
// a block that hangs freezes nothing. A signal's stop is written at once
// ("state": "stopping") and then every interval until the test's end.
//
// Threads: one thread of LiveOutputs copies the records and writes the
// files, so that neither a hung disk nor a slow folder holds up a worker or
// the progress; a worker waits at most for the copy of its record. The
// worker ends the checkpoints (live_record_end) before it writes the disk's
// own outputs over them.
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
    // Held while a checkpoint is written, and by the end of them.
    std::mutex write_lock;
    bool ended = false;  // the disk's own outputs are being written
    ReportCheckpoint checkpoint;
};

// After the test and before its own outputs (on the worker, or on the
// runner's thread in its place): no checkpoint is written after this
// returns; the checkpoint's name, for the outputs.
ReportCheckpoint live_record_end(LiveRecord &live);

// The checkpoint's copy of a running disk's record, with what only the
// run knows now: the block in flight, the stop asked, the blocks written
// through the cache, the depth now. None once the record is no longer the
// worker's. Any thread.
std::optional<DiskRecord> live_record_copy(const DiskRun &run, uint64_t *waited_us);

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
        bool stop_written = false;  // the checkpoint of a stop asked, written at once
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
