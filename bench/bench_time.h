// SPDX-License-Identifier: GPL-2.0-or-later
// Clock and rusage helpers shared by the benchmark drivers.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

inline double now_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline uint64_t timeval_us(const timeval &tv)
{
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}
