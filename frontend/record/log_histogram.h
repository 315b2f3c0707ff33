// SPDX-License-Identifier: GPL-2.0-or-later
// Block times in microseconds in log-linear buckets: exact below
// 2 << SubBits us, then 1 << SubBits buckets per power of two, so that a
// quantile is off by at most 1 / (1 << SubBits) of itself. The record's
// distribution and the surface picture's cells are two sizes of this one
// histogram. Only the buckets between the lowest and the highest one used
// are scanned and cleared, so that a cell's histogram, cleared once per
// cell, costs what its cell used.
//
// Threads: one writer; after it has been joined, anyone reads.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

template <int SubBits>
class LogLinearHistogram {
public:
    static constexpr int SUB = 1 << SubBits;  // buckets per power of two
    static constexpr int EXACT = 2 * SUB;     // values below it have a bucket each
    static constexpr int BUCKETS = EXACT + (64 - (SubBits + 1)) * SUB;

    void add(uint64_t us, uint64_t times = 1)
    {
        const int bucket = bucket_of(us);
        buckets_[bucket] += times;
        count_ += times;
        sum_us_ += us * times;
        max_us_ = std::max(max_us_, us);
        lowest_ = std::min(lowest_, bucket);
        highest_ = std::max(highest_, bucket);
    }

    // The smallest bucket bound at or below which a fraction q (0..1] of the
    // values lie, never above the largest value seen; 0 when empty.
    uint64_t percentile(double q) const
    {
        if (count_ == 0)
            return 0;
        // The rank of the q-quantile, 1-based, rounded up.
        const double wanted = q * static_cast<double>(count_);
        uint64_t rank = static_cast<uint64_t>(wanted);
        if (static_cast<double>(rank) < wanted)
            rank += 1;
        return at_rank(std::clamp<uint64_t>(rank, 1, count_));
    }

    // The lower median, as percentile() bounds it; 0 when empty.
    uint64_t median() const { return count_ == 0 ? 0 : at_rank((count_ + 1) / 2); }

    void clear()
    {
        if (highest_ >= lowest_)
            std::fill(buckets_.begin() + lowest_, buckets_.begin() + highest_ + 1, 0);
        count_ = 0;
        sum_us_ = 0;
        max_us_ = 0;
        lowest_ = BUCKETS;
        highest_ = -1;
    }

    uint64_t count() const { return count_; }
    uint64_t max_us() const { return max_us_; }
    uint64_t sum_us() const { return sum_us_; }
    uint64_t bucket_count(int bucket) const { return buckets_[bucket]; }

    // Adds `n` values to `bucket`, whose sum is `sum_us` and the largest of
    // which is `max_us`: a kept histogram read back bucket by bucket.
    void add_bucket(int bucket, uint64_t n, uint64_t sum_us, uint64_t max_us)
    {
        buckets_[bucket] += n;
        count_ += n;
        sum_us_ += sum_us;
        max_us_ = std::max(max_us_, max_us);
        lowest_ = std::min(lowest_, bucket);
        highest_ = std::max(highest_, bucket);
    }

    static int bucket_of(uint64_t us)
    {
        if (us < EXACT)
            return static_cast<int>(us);
        const int exponent = 63 - std::countl_zero(us);  // SubBits + 1 .. 63
        const int sub = static_cast<int>((us >> (exponent - SubBits)) & (SUB - 1));
        return EXACT + (exponent - (SubBits + 1)) * SUB + sub;
    }

    // The largest value of the bucket (inclusive).
    static uint64_t bucket_upper(int bucket)
    {
        if (bucket < EXACT)
            return static_cast<uint64_t>(bucket);
        const int exponent = (bucket - EXACT) / SUB + SubBits + 1;
        const uint64_t sub = static_cast<uint64_t>((bucket - EXACT) % SUB);
        const uint64_t width = uint64_t{1} << (exponent - SubBits);
        return (uint64_t{SUB} + sub) * width + (width - 1);
    }

private:
    // rank is 1-based and at most count_.
    uint64_t at_rank(uint64_t rank) const
    {
        uint64_t seen = 0;
        for (int b = lowest_; b <= highest_; ++b) {
            seen += buckets_[b];
            if (seen >= rank)
                return std::min(bucket_upper(b), max_us_);
        }
        return max_us_;
    }

    std::array<uint64_t, BUCKETS> buckets_{};
    uint64_t count_ = 0;
    uint64_t sum_us_ = 0;
    uint64_t max_us_ = 0;
    int lowest_ = BUCKETS;
    int highest_ = -1;
};
