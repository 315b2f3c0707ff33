// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/rate_cap.h"

#include <time.h>

#include <algorithm>

// Paces blocks by one shared moment, next_ns_: gate reads the clock, ask_at answers a wait or lets
// the block go, and submitted then moves the moment on.
void RateCap::submitted(uint64_t now_ns, uint64_t bytes)
{
    if (bytes_per_s_ == 0)
        return;
    // 128-bit: bytes * 10^9 overflows 64 bits from 18 GB on.
    const auto spacing_ns = static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * 1000000000u / bytes_per_s_);
    const uint64_t late_ns = now_ns > next_ns_ ? now_ns - next_ns_ : 0;
    // With 65536-byte blocks at 64 MB/s the spacing is 1024000 ns: 1.5 ms late keeps the schedule,
    // 3 ms late starts it again from now.
    next_ns_ = (late_ns > std::max(spacing_ns, RATE_CAP_CATCH_UP_NS) ? now_ns : next_ns_) + spacing_ns;
}

uint64_t RateCap::ask_at(uint64_t now_ns, uint64_t block)
{
    if (bytes_per_s_ == 0)
        return 0;
    // Rounded up: 1 ns left asks for 1 µs, since 0 would mean go.
    if (next_ns_ > now_ns)
        return (next_ns_ - now_ns + 999) / 1000;
    const uint64_t offset = block * block_bytes_;
    submitted(now_ns, offset < end_bytes_ ? std::min(block_bytes_, end_bytes_ - offset) : block_bytes_);
    return 0;
}

uint64_t RateCap::gate(void *gate_priv, uint64_t block)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t now_ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    return static_cast<RateCap *>(gate_priv)->ask_at(now_ns, block);
}
