// SPDX-License-Identifier: GPL-2.0-or-later
// When an unattended test stops a disk before the end of its range by
// itself: the disk has vanished (a block failed with ENODEV, ENXIO or
// ENOMEDIUM; the device's size reads 0; or, since many drivers report a
// lost disk as plain EIO, a block that read well earlier in the test fails
// when it is read again after a run of DISK_STOP_REREAD_AFTER consecutive
// failing blocks), its size changed (BLKGETSIZE64 on the open descriptor,
// asked after every failing block and after each DISK_STOP_SIZE_CHECK_US of
// block time), or it has reached --max-errors failing blocks. The blocks
// not reached stay untested.
//
// A run of failing blocks that follows a good block is held back from the
// record until the disk is known to be still there: the next good block,
// or the good block read again, lets the run in as failing blocks; a disk
// found gone leaves it out: those blocks were sent to a disk that had gone,
// they are "not answering" (rec.blocks_not_answering), not failing and not
// tested. Blocks past the new end of a disk that shrank are not tested
// either. Meanwhile the record (its progress, its checkpoints) lags the
// disk by at most DISK_STOP_REREAD_AFTER blocks.
//
// Threads: one DiskStop per disk, used on that disk's worker only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libdiskprobe.h"
#include "record/disk_record.h"

constexpr uint64_t DISK_STOP_REREAD_AFTER = 64;
// Block time (the sum of the blocks' own times, microseconds) between two
// looks at the device's size while blocks read well: a disk that grew
// shows no failing block.
constexpr uint64_t DISK_STOP_SIZE_CHECK_US = 1000000;

struct DiskStopRules {
    uint64_t max_errors = 0;  // 0: no limit
};

// What the disk can be asked between two blocks; the library's run by
// default, a stand-in in tests.
struct DiskProbe {
    // The device's size now, or none when it cannot be asked.
    std::optional<uint64_t> (*size_now)(void *priv) = nullptr;
    // 0 when the block reads again, else its errno.
    int (*reread)(void *priv, uint64_t block) = nullptr;
    void *priv = nullptr;
};

DiskProbe disk_probe_of(DP_ActionCtx *ctx);

class DiskStop {
public:
    DiskStop(DiskStopRules rules, uint64_t size_at_start) : rules_(rules), size_at_start_(size_at_start) {}
    // Each block of the pass, in disk order, in place of record_block()
    // (its class's time and its time in flight, as there): recorded, or
    // held back while it is not known whether the disk is still there.
    // True when the test must stop now; the record's stop_reason then says
    // why.
    bool take_block(DiskRecord &rec, const DiskProbe &probe, uint64_t block, uint64_t us, uint64_t flight_us,
                    int err);
    // After the pass's loop, before record_finish(): the blocks still held
    // (the range ended, or a signal stopped it, within a failing run) go
    // into the record as failing.
    void flush(DiskRecord &rec);
    // After record_verified_block() of `block` in the read-back: true when
    // the disk's failing blocks, the zero-fill's and the read-back's
    // (unreadable or other than written), reach --max-errors.
    bool after_verified_block(DiskRecord &rec, uint64_t block);

private:
    struct Held {
        uint64_t block;
        uint64_t us;
        uint64_t flight_us;
        int err;
    };

    // Each with the reason the disk stops, having recorded or dropped the
    // blocks held; none while it goes on.
    std::optional<std::string> size_changed(DiskRecord &rec, const DiskProbe &probe);
    std::optional<std::string> gone(DiskRecord &rec, const DiskProbe &probe, uint64_t block, int err);
    void drop_held(DiskRecord &rec, uint64_t from_block, bool not_answering);
    bool max_errors_reached(DiskRecord &rec, uint64_t block, uint64_t failed, const char *pass);

    DiskStopRules rules_;
    uint64_t size_at_start_;
    std::optional<uint64_t> last_good_;  // the last block that read or wrote well
    uint64_t failing_run_ = 0;
    uint64_t us_since_size_check_ = 0;
    std::vector<Held> held_;  // the failing run since last_good_, not yet recorded
};

// "the disk stopped answering at block 1234 (ENODEV)"
std::string disk_stop_vanished_reason(uint64_t block, const std::string &why);
