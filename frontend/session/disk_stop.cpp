// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/disk_stop.h"

#include <errno.h>

#include <cstring>

namespace {

// Decides after each tested block whether a disk's test must end, and which failing blocks enter
// its record. Good blocks are recorded at once, while failing ones wait in held_ until flush
// records them or drop_held leaves them out. For a failing block, take_block asks size_changed
// first, then gone, then checks the error limit. The read-back pass holds nothing and shares only
// that limit check. The caller must flush after the pass's loop, since a run may still be held.
bool gone_errno(int err) { return err == ENODEV || err == ENXIO || err == ENOMEDIUM; }

std::string errno_name(int err)
{
    const char *name = strerrorname_np(err);
    return name != nullptr ? name : "errno " + std::to_string(err);
}

std::optional<uint64_t> library_size_now(void *priv)
{
    uint64_t bytes = 0;
    if (dp_action_device_bytes(static_cast<DP_ActionCtx *>(priv), &bytes) != 0)
        return std::nullopt;
    return bytes;
}

int library_reread(void *priv, uint64_t block)
{
    return dp_action_reread_block(static_cast<DP_ActionCtx *>(priv), block);
}

// The first block the record does not hold: where the test stopped.
uint64_t next_untested(const DiskRecord &rec) { return rec.first_block + rec.blocks_done; }

}  // namespace

DiskProbe disk_probe_of(DP_ActionCtx *ctx) { return {library_size_now, library_reread, ctx}; }

std::string disk_stop_vanished_reason(uint64_t block, const std::string &why)
{
    return "the disk stopped answering at block " + std::to_string(block) + " (" + why + ")";
}

void DiskStop::flush(DiskRecord &rec)
{
    for (const Held &h : held_)
        record_block(rec, h.block, h.us, h.flight_us, h.err);
    held_.clear();
}

// Held blocks below from_block are recorded and the rest leave only their wait time, so 0 drops
// the whole run. With from_block 100, blocks 98 and 99 are recorded as failing and 100 is not.
void DiskStop::drop_held(DiskRecord &rec, uint64_t from_block, bool not_answering)
{
    for (const Held &h : held_) {
        if (h.block < from_block) {
            record_block(rec, h.block, h.us, h.flight_us, h.err);
            continue;
        }
        // A block that hung before the disk went still shows how long it
        // kept the test waiting.
        record_note_wait(rec, h.block, h.us);
        if (not_answering)
            rec.blocks_not_answering += 1;
    }
    held_.clear();
}

std::optional<std::string> DiskStop::size_changed(DiskRecord &rec, const DiskProbe &probe)
{
    // Reset even when the size cannot be read, so good blocks wait a full interval before the next
    // query.
    us_since_size_check_ = 0;
    if (probe.size_now == nullptr)
        return std::nullopt;
    const std::optional<uint64_t> size = probe.size_now(probe.priv);
    if (!size || *size == size_at_start_)
        return std::nullopt;
    if (*size == 0) {
        drop_held(rec, 0, true);
        return disk_stop_vanished_reason(next_untested(rec), "its size now reads 0 bytes");
    }
    const bool shrank = *size < size_at_start_;
    if (shrank) {
        // Blocks past the new end are no part of the disk any more.
        const uint64_t past_end = *size / rec.block_bytes + (*size % rec.block_bytes != 0 ? 1 : 0);
        // Rounded up: 10500 bytes in blocks of 1000 gives 11, so block 10, partly on the disk,
        // still counts as failing.
        drop_held(rec, past_end, false);
    } else {
        flush(rec);
    }
    // next_untested is read only after the held blocks were recorded or dropped, because recording
    // moves it forward.
    return std::string("the disk ") + (shrank ? "shrank" : "grew") + " from " + std::to_string(size_at_start_) +
           " to " + std::to_string(*size) + " bytes at block " + std::to_string(next_untested(rec));
}

// Needs a non-empty held_, which take_block ensures by pushing the block first. The front entry is
// copied because drop_held clears the vector before the reason is built.
std::optional<std::string> DiskStop::gone(DiskRecord &rec, const DiskProbe &probe, uint64_t block, int err)
{
    // The blocks held (a run of failing blocks since the last good block,
    // or since the last re-read that found the disk there) were its going.
    const Held went = held_.front();
    if (gone_errno(err)) {
        drop_held(rec, 0, true);
        // If block 500 failed with EIO and block 503 with ENODEV, this gives "EIO, then ENODEV at
        // block 503", reported at block 500.
        const std::string why = went.block == block ? errno_name(err)
                                                    : errno_name(went.err) + ", then " + errno_name(err) +
                                                          " at block " + std::to_string(block);
        return disk_stop_vanished_reason(went.block, why);
    }
    // Only a good block resets failing_run_, so a long bad region is probed at its 64th, 128th and
    // later multiples of 64.
    if (failing_run_ % DISK_STOP_REREAD_AFTER != 0)
        return std::nullopt;
    const int again = last_good_ && probe.reread != nullptr ? probe.reread(probe.priv, *last_good_) : 0;
    if (!last_good_ || probe.reread == nullptr || again == 0) {
        flush(rec);  // a bad region, not a lost disk (or nothing to read again)
        return std::nullopt;
    }
    drop_held(rec, 0, true);
    return disk_stop_vanished_reason(went.block, errno_name(err) + ", and block " +
                                                             std::to_string(*last_good_) +
                                                             ", read well before, now fails with " +
                                                             errno_name(again));
}

bool DiskStop::take_block(DiskRecord &rec, const DiskProbe &probe, uint64_t block, uint64_t us, uint64_t flight_us,
                          int err)
{
    us_since_size_check_ += us;
    if (err == 0) {
        flush(rec);
        record_block(rec, block, us, flight_us, 0);
        last_good_ = block;
        failing_run_ = 0;
        if (us_since_size_check_ < DISK_STOP_SIZE_CHECK_US)
            return false;
        if (std::optional<std::string> reason = size_changed(rec, probe)) {
            rec.stop_reason = *reason;
            return true;
        }
        return false;
    }
    failing_run_ += 1;
    held_.push_back({block, us, flight_us, err});
    std::optional<std::string> reason = size_changed(rec, probe);
    if (!reason)
        reason = gone(rec, probe, block, err);
    if (reason) {
        flush(rec);
        rec.stop_reason = *reason;
        return true;
    }
    // Held failures count towards the limit too: with a limit of 10, 7 recorded and 3 held, they
    // are flushed now so that the check below sees all 10.
    if (rules_.max_errors != 0 && rec.class_counts[CLASS_ERROR] + held_.size() >= rules_.max_errors)
        flush(rec);
    return max_errors_reached(rec, block, rec.class_counts[CLASS_ERROR], "");
}

bool DiskStop::after_verified_block(DiskRecord &rec, uint64_t block)
{
    return max_errors_reached(rec, block, rec.class_counts[CLASS_ERROR] + rec.class_counts[CLASS_MISMATCH],
                              " of the read-back");
}

// Writes stop_reason only when it returns true; a non-empty pass must start with a space, as it is
// joined straight to the block number.
bool DiskStop::max_errors_reached(DiskRecord &rec, uint64_t block, uint64_t failed, const char *pass)
{
    if (rules_.max_errors == 0 || failed < rules_.max_errors)
        return false;
    rec.stop_reason = "stopped at block " + std::to_string(block) + pass + " after " + std::to_string(failed) +
                      (failed == 1 ? " failing block" : " failing blocks") + " (--max-errors " +
                      std::to_string(rules_.max_errors) + ")";
    return true;
}
