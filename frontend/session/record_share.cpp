// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/record_share.h"

#include <new>

// Settles who writes a disk's outputs and what a checkpoint may copy. A failed exchange loads the
// present claimer into unclaimed, so a claimer that asks again still gets true.
bool record_share_claim_outputs(RecordShare &share, RecordOutputsBy by)
{
    int unclaimed = OUTPUTS_UNCLAIMED;
    return share.outputs_by.compare_exchange_strong(unclaimed, by, std::memory_order_acq_rel) ||
           unclaimed == by;
}

std::optional<DiskRecord> record_share_checkpoint(RecordShare &share, const DiskRecord &rec)
{
    std::lock_guard<std::mutex> hold(share.lock);
    if (share.taken_over)
        return std::nullopt;
    try {
        if (!share.loops_over)
            return record_checkpoint_copy(rec);
        if (!share.at_loops_end)
            return std::nullopt;
        // The kept copy is of a finished record; it is marked running because a checkpoint is of a
        // test still going on.
        DiskRecord copy = *share.at_loops_end;
        copy.running = true;
        return copy;
    } catch (const std::bad_alloc &) {
        // This checkpoint is not written; the next look tries again.
        return std::nullopt;
    }
}
