// SPDX-License-Identifier: GPL-2.0-or-later
// The per-block reports from the worker (one producer) to the render thread
// (one consumer): a ring of 100000 slots, no lock, and nothing on the
// producer's side ever waits for the consumer.
//
// Report s lives in slot s % 100000 and is published by storing its
// sequence number s into the slot's seq (release) after the two payload
// fields; the consumer reads seq (acquire) before the fields. The payload
// itself is stored with release and loaded with acquire too (plain moves on
// x86), so that a consumer that sees a newer report's payload also sees the
// producer's cursor that says the slot was reused. A slot's seq only grows
// (s, s + 100000, ...) from BLK_REPORT_NONE, which matches no report: the
// report of the first block (0) is taken like every other.
//
// When the consumer falls a whole ring behind (the terminal's output
// blocked), the producer overwrites reports it has not taken yet. The
// consumer notices by the producer's cursor, skips to the oldest report the
// producer cannot be overwriting and counts the skipped ones; a report read
// while its slot was being overwritten is recognised the same way and
// thrown away, so a torn report is never drawn.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint64_t BLK_RING_SLOTS = 100000;
// The seq of a slot that holds no report yet.
constexpr uint64_t BLK_REPORT_NONE = UINT64_MAX;

struct blk_report {
    std::atomic<uint64_t> seq;  // written last
    std::atomic<int> access_errno;
    std::atomic<uint32_t> access_time;  // microseconds, low 32 bits
};
static_assert(sizeof(blk_report) == 16, "a report is 16 bytes");

// One report as the consumer took it out of its slot.
struct blk_report_copy {
    uint64_t seq;
    int access_errno;
    uint32_t access_time;
};

struct blk_report_ring {
    alignas(64) blk_report records[BLK_RING_SLOTS];
    // Written by the producer only; the consumer reads it to find out
    // whether it has been lapped.
    alignas(64) std::atomic<uint64_t> next_write;
    // The consumer's own: the next report to take, and how many reports it
    // had to skip because the producer had overwritten them.
    alignas(64) uint64_t next_read;
    uint64_t not_drawn;
};

// Touches every byte of the slots (once with 1, then with 0) so that no page
// fault lands on the producer during a test, marks every slot empty and
// resets both cursors.
void blk_rep_prepare(blk_report_ring *ring);

// Producer: the slot for report next_write, then its publication.
inline blk_report *blk_rep_reserve(blk_report_ring *ring)
{
    return &ring->records[ring->next_write.load(std::memory_order_relaxed) % BLK_RING_SLOTS];
}

inline void blk_rep_commit(blk_report_ring *ring, blk_report *slot)
{
    const uint64_t seq = ring->next_write.load(std::memory_order_relaxed);
    slot->seq.store(seq, std::memory_order_release);
    ring->next_write.store(seq + 1, std::memory_order_release);
}

inline void blk_rep_write(blk_report_ring *ring, int access_errno, uint32_t access_time)
{
    blk_report *slot = blk_rep_reserve(ring);
    // Release: ordered after the cursor that tells the consumer this slot
    // is being reused.
    slot->access_errno.store(access_errno, std::memory_order_release);
    slot->access_time.store(access_time, std::memory_order_release);
    blk_rep_commit(ring, slot);
}

// Consumer: whether k reports are waiting (report next_read + k - 1 is
// published); k >= 1.
inline bool blk_rep_ready(const blk_report_ring *ring, uint64_t k)
{
    const uint64_t seq = ring->next_read + k - 1;
    return ring->records[seq % BLK_RING_SLOTS].seq.load(std::memory_order_acquire) == seq;
}

// Consumer: copies report next_read into *out and takes it; false when it
// is not published yet, or when the producer has lapped the consumer (then
// blk_rep_skip_lapped moves on).
bool blk_rep_pop(blk_report_ring *ring, blk_report_copy *out);

// Consumer: when the producer has overwritten (or may be overwriting) the
// next report to take, skips to the oldest report it cannot be overwriting,
// plus `margin` reports of headroom while the producer is still running.
// Returns the number of reports skipped (0 when not lapped) and adds it to
// not_drawn.
uint64_t blk_rep_skip_lapped(blk_report_ring *ring, uint64_t margin);
