// SPDX-License-Identifier: GPL-2.0-or-later
#include "step_time.h"

#include "continues.h"
#include "dp_assert.h"
#include "libdiskprobe.h"

timespec step_clock_now()
{
    timespec now{};
    DP_ASSERT(clock_gettime(DP_CLOCK, &now) == 0);
    return now;
}

uint64_t step_nanoseconds_of(const timespec &t)
{
    const uint64_t ns = static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
    return ns != 0 ? ns : 1;
}

uint64_t step_elapsed_us(const timespec &t0, const timespec &t1)
{
    // The nanosecond difference may be negative; it is truncated toward zero
    // on its own before the seconds are added.
    int64_t seconds = static_cast<int64_t>(t1.tv_sec) - t0.tv_sec;
    int64_t nanoseconds = static_cast<int64_t>(t1.tv_nsec) - t0.tv_nsec;
    return static_cast<uint64_t>(seconds * 1000000 + nanoseconds / 1000);
}

bool step_continued_during(unsigned continues_before, uint64_t time_us)
{
    if (continues_seen() != continues_before)
        return true;
    if (time_us < STOP_RECHECK_US)
        return false;
    const timespec one_ms = {0, 1000000};
    nanosleep(&one_ms, nullptr);
    return continues_seen() != continues_before;
}
