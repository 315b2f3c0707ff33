// SPDX-License-Identifier: GPL-2.0-or-later
// A running disk's record as its worker shares it with the threads that
// watch it: the checkpoints' writer copies it whatever the blocks do (a
// block that hangs holds the worker in the kernel, not the copy), and the
// runner closes it in the worker's place when a stop can wait no longer
// for a block the disk does not answer, or when a second signal ends the
// program.
//
// Threads: the worker holds `lock` while it changes the record during its
// block loops (a block recorded, a pass begun or ended), never during I/O;
// a watcher holds it while it copies the record or takes it over. Once
// taken over the worker changes nothing more, neither the record nor
// anything of its caller's: it may wake when the disk answers, long after
// the run has returned.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "record/disk_record.h"

enum RecordOutputsBy { OUTPUTS_UNCLAIMED = 0, OUTPUTS_BY_WORKER = 1, OUTPUTS_BY_RUNNER = 2 };

struct RecordShare {
    std::mutex lock;
    // Under lock.
    bool loops_over = false;  // the worker's block loops ended: the record is its worker's alone again
    bool taken_over = false;  // closed by the runner: the worker changes nothing more
    // The record as its loops ended, finished, for a checkpoint or the
    // outputs while the worker goes on (narrowing, SMART); none when there
    // was no memory for it.
    std::optional<DiskRecord> at_loops_end;
    // Who writes the disk's outputs: claimed once, by the worker after its
    // test or by the runner in its place; outputs_done (release) once the
    // claimer has written them.
    std::atomic<int> outputs_by{OUTPUTS_UNCLAIMED};
    std::atomic<bool> outputs_done{false};
    // The worker's thread id, for what the kernel says of it (0 until it starts).
    std::atomic<pid_t> worker_tid{0};
};

// Whether `by` now writes the disk's outputs (false: the other one does).
bool record_share_claim_outputs(RecordShare &share, RecordOutputsBy by);

// A checkpoint's copy of the record (record_checkpoint_copy) while its
// worker tests; once its loops are over, the copy kept then; none once the
// record was taken over or no copy could be made (no memory).
std::optional<DiskRecord> record_share_checkpoint(RecordShare &share, const DiskRecord &rec);
