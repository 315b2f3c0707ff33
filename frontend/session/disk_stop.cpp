// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/disk_stop.h"

#include <errno.h>

#include <cstring>

namespace {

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

}  // namespace

DiskProbe disk_probe_of(DP_ActionCtx *ctx) { return {library_size_now, library_reread, ctx}; }

std::string disk_stop_vanished_reason(uint64_t block, const std::string &why)
{
    return "the disk stopped answering at block " + std::to_string(block) + " (" + why + ")";
}

std::optional<std::string> DiskStop::vanished(const DiskProbe &probe, uint64_t block, int err)
{
    if (gone_errno(err))
        return disk_stop_vanished_reason(block, errno_name(err));
    // Asked only after a failing block: a good block needs no ioctl.
    if (probe.size_now != nullptr) {
        const std::optional<uint64_t> size = probe.size_now(probe.priv);
        if (size && *size != size_at_start_)
            return disk_stop_vanished_reason(block, "its size now reads " + std::to_string(*size) + " bytes");
    }
    if (failing_run_ < DISK_STOP_REREAD_AFTER || failing_run_ % DISK_STOP_REREAD_AFTER != 0 ||
        !last_good_ || probe.reread == nullptr)
        return std::nullopt;
    const int again = probe.reread(probe.priv, *last_good_);
    if (again == 0)
        return std::nullopt;  // a bad region, not a lost disk
    return disk_stop_vanished_reason(failing_run_first_, errno_name(err) + ", and block " +
                                                             std::to_string(*last_good_) +
                                                             ", read well before, now fails with " +
                                                             errno_name(again));
}

bool DiskStop::after_block(DiskRecord &rec, const DiskProbe &probe, uint64_t block, int err)
{
    if (err == 0) {
        last_good_ = block;
        failing_run_ = 0;
        return false;
    }
    if (failing_run_ == 0)
        failing_run_first_ = block;
    failing_run_ += 1;
    if (std::optional<std::string> reason = vanished(probe, block, err)) {
        rec.stop_reason = *reason;
        return true;
    }
    return max_errors_reached(rec, block, rec.class_counts[CLASS_ERROR], "");
}

bool DiskStop::after_verified_block(DiskRecord &rec, uint64_t block)
{
    return max_errors_reached(rec, block, rec.class_counts[CLASS_ERROR] + rec.class_counts[CLASS_MISMATCH],
                              " of the read-back");
}

bool DiskStop::max_errors_reached(DiskRecord &rec, uint64_t block, uint64_t failed, const char *pass)
{
    if (rules_.max_errors == 0 || failed < rules_.max_errors)
        return false;
    rec.stop_reason = "stopped at block " + std::to_string(block) + pass + " after " + std::to_string(failed) +
                      (failed == 1 ? " failing block" : " failing blocks") + " (--max-errors " +
                      std::to_string(rules_.max_errors) + ")";
    return true;
}
