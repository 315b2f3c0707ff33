// SPDX-License-Identifier: GPL-2.0-or-later
// When an unattended test stops a disk before the end of its range by
// itself: the disk has vanished (a block failed with ENODEV, ENXIO or
// ENOMEDIUM; the device's size reads 0 or otherwise than at the start; or,
// since many drivers report a lost disk as plain EIO, a block that read
// well earlier in the test fails when it is read again after a run of
// DISK_STOP_REREAD_AFTER consecutive failing blocks), or it has reached
// --max-errors failing blocks. The blocks not reached stay untested.
//
// Threads: one DiskStop per disk, used on that disk's worker only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libdiskprobe.h"
#include "record/disk_record.h"

constexpr uint64_t DISK_STOP_REREAD_AFTER = 64;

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
    // After record_block() of `block` with `err`: true when the test must
    // stop now; the record's stop_reason then says why.
    bool after_block(DiskRecord &rec, const DiskProbe &probe, uint64_t block, int err);
    // After record_verified_block() of `block` in the read-back: true when
    // the disk's failing blocks, the zero-fill's and the read-back's
    // (unreadable or other than written), reach --max-errors.
    bool after_verified_block(DiskRecord &rec, uint64_t block);

private:
    std::optional<std::string> vanished(const DiskProbe &probe, uint64_t block, int err);
    bool max_errors_reached(DiskRecord &rec, uint64_t block, uint64_t failed, const char *pass);

    DiskStopRules rules_;
    uint64_t size_at_start_;
    std::optional<uint64_t> last_good_;  // the last block that read or wrote well
    uint64_t failing_run_first_ = 0;     // of the consecutive failing blocks
    uint64_t failing_run_ = 0;
};

// "the disk stopped answering at block 1234 (ENODEV)"
std::string disk_stop_vanished_reason(uint64_t block, const std::string &why);
