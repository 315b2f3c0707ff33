// SPDX-License-Identifier: GPL-2.0-or-later
#include "rate_cap.h"

#include <algorithm>

#include "libdiskprobe.h"

void RateCap::submitted(uint64_t now_ns, uint64_t bytes)
{
    if (bytes_per_s_ == 0)
        return;
    // 128-bit: bytes * 10^9 overflows 64 bits from 18 GB on.
    const auto spacing_ns = static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * 1000000000u / bytes_per_s_);
    // At 100 MB/s a 1 MB block spaces 10 ms. Due at 50 ms: sent at 55, the next is due at 60; sent
    // at 65, at 75.
    const uint64_t late_ns = now_ns > next_ns_ ? now_ns - next_ns_ : 0;
    next_ns_ = (late_ns > spacing_ns ? now_ns : next_ns_) + spacing_ns;
}

int dp_action_set_max_rate(DP_ActionCtx *ctx, uint64_t bytes_per_second)
{
    // 0 passes, as it lifts the cap.
    if (bytes_per_second != 0 && bytes_per_second < DP_MAX_RATE_MIN)
        return 1;
    ctx->max_rate_bytes_per_s = bytes_per_second;
    return 0;
}
