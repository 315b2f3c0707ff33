// SPDX-License-Identifier: GPL-2.0-or-later
#include "report_ring.h"

namespace {

// The producer starts overwriting report s once it has published report
// s + BLK_RING_SLOTS - 1, that is once next_write reaches s + BLK_RING_SLOTS.
bool overwritten(uint64_t published, uint64_t seq) { return published >= seq + BLK_RING_SLOTS; }

void fill_slots(blk_report_ring *ring, uint64_t seq, int access_errno, uint32_t access_time)
{
    for (blk_report &slot : ring->records) {
        slot.seq.store(seq, std::memory_order_relaxed);
        slot.access_errno.store(access_errno, std::memory_order_relaxed);
        slot.access_time.store(access_time, std::memory_order_relaxed);
    }
}

}  // namespace

void blk_rep_prepare(blk_report_ring *ring)
{
    fill_slots(ring, 0x0101010101010101ULL, 0x01010101, 0x01010101U);
    fill_slots(ring, 0, 0, 0);
    fill_slots(ring, BLK_REPORT_NONE, 0, 0);
    ring->next_write.store(0, std::memory_order_relaxed);
    ring->next_read = 0;
    ring->not_drawn = 0;
}

bool blk_rep_pop(blk_report_ring *ring, blk_report_copy *out)
{
    const uint64_t seq = ring->next_read;
    const blk_report &slot = ring->records[seq % BLK_RING_SLOTS];
    if (slot.seq.load(std::memory_order_acquire) != seq)
        return false;
    // Had either load seen a newer report's payload (a release store made
    // after the producer's cursor passed seq + BLK_RING_SLOTS - 1), the
    // cursor read after them shows the reuse.
    const int access_errno = slot.access_errno.load(std::memory_order_acquire);
    const uint32_t access_time = slot.access_time.load(std::memory_order_acquire);
    if (overwritten(ring->next_write.load(std::memory_order_relaxed), seq))
        return false;
    *out = {seq, access_errno, access_time};
    ring->next_read = seq + 1;
    return true;
}

uint64_t blk_rep_skip_lapped(blk_report_ring *ring, uint64_t margin)
{
    const uint64_t seq = ring->next_read;
    const uint64_t published = ring->next_write.load(std::memory_order_acquire);
    if (!overwritten(published, seq))
        return 0;
    // Report published - BLK_RING_SLOTS shares its slot with the next report
    // the producer writes; the one after it is the oldest that is safe.
    uint64_t resume = published - BLK_RING_SLOTS + 1;
    if (margin < BLK_RING_SLOTS - 1)
        resume += margin;
    const uint64_t skipped = resume - seq;
    ring->next_read = resume;
    ring->not_drawn += skipped;
    return skipped;
}
