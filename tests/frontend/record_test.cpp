// SPDX-License-Identifier: GPL-2.0-or-later
// The test record: failing runs, the slowest blocks, the block-time
// percentiles and the range in sectors, against figures computed the slow way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "record/disk_record.h"
#include "record/surface_cells.h"

namespace {

// A started record of a read test over the given range.
std::unique_ptr<DiskRecord> fresh_record(uint64_t first_block, uint64_t blocks, uint64_t end_bytes)
{
    // The range goes in before record_start, so a test gets a record that is already started and
    // can go straight to record_block.
    auto owner = std::make_unique<DiskRecord>();
    DiskRecord &rec = *owner;
    rec.test = "read";
    rec.first_block = first_block;
    rec.blocks_total = blocks;
    rec.end_bytes = end_bytes;
    record_start(rec);
    return owner;
}

// Nearest-rank percentile over a sorted copy: the value at position ceil(q * n), counted from 1.
// For 200000 values and q = 0.5 the rank is 100000, which is index 99999. The list must not be
// empty, because the clamp needs an upper bound of at least 1.
uint64_t exact_percentile(std::vector<uint64_t> values, double q)
{
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    // Without the lower bound a q of 0 would give rank 0, and rank - 1 would wrap round to a huge
    // index.
    rank = std::clamp<size_t>(rank, 1, values.size());
    return values[rank - 1];
}

// A run ends at a good block or at a change of errno. Here the good block 4 parts blocks 1 to 3
// from block 5, and block 6 starts a new run right after block 5 because 61 is not 5.
TEST(Record, ConsecutiveFailuresWithOneErrnoAreOneRun)
{
    auto owner = fresh_record(0, 12, 12 * 65536);
    DiskRecord &rec = *owner;
    const int errs[12] = {0, 5, 5, 5, 0, 5, 61, 61, 0, 0, 5, 5};
    for (uint64_t b = 0; b < 12; ++b)
        record_block(rec, b, 100, errs[b]);
    record_finish(rec, false);

    ASSERT_EQ(rec.failures.size(), 4u);
    const FailedRun expected[] = {{1, 3, 5}, {5, 1, 5}, {6, 2, 61}, {10, 2, 5}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rec.failures[i].first_block, expected[i].first_block) << i;
        EXPECT_EQ(rec.failures[i].blocks, expected[i].blocks) << i;
        EXPECT_EQ(rec.failures[i].err, expected[i].err) << i;
    }
    // The four runs add up to 3 + 1 + 2 + 2 = 8 blocks, which leaves 4 good ones, all at 100 us.
    // The progress counters must agree with the record's own.
    EXPECT_EQ(record_failed_blocks(rec), 8u);
    EXPECT_EQ(rec.class_counts[CLASS_ERROR], 8u);
    EXPECT_EQ(rec.class_counts[CLASS_UNDER_3MS], 4u);
    EXPECT_EQ(rec.blocks_done, 12u);
    EXPECT_EQ(rec.progress_blocks_done.load(), 12u);
    EXPECT_EQ(rec.progress_failed_blocks.load(), 8u);
}

// Blocks that come late (the read-back check's, after the zero-fill's) take
// their place in disk order and lengthen only the run that ends just
// before them with their error in their pass.
TEST(Record, ALateFailedBlockGoesInItsPlace)
{
    std::vector<FailedRun> runs;
    // Block 4 touches the run 1 to 3 and has its errno, but belongs to the other pass, so it
    // starts a run that block 5 then lengthens. Blocks 0 and 9 stay apart from the runs after them
    // for the same reason. The order of the rows matters, since each block is placed among the
    // runs made so far.
    const FailedRun added[] = {{1, 1, 5, false}, {2, 1, 5, false}, {3, 1, 5, false}, {10, 1, 5, false},
                               {4, 1, 5, true},  {5, 1, 5, true},  {7, 1, 61, true}, {0, 1, 5, true},
                               {8, 1, 61, true}, {9, 1, 5, true},  {20, 1, 5, false},
                               // Blocks already failing, in either pass: no second run.
                               {2, 1, 5, false}, {4, 1, 61, false}, {0, 1, 5, true}, {20, 1, 5, true}};
    for (const FailedRun &a : added)
        failed_runs_add(runs, a.first_block, a.err, a.read_back);
    const FailedRun expected[] = {{0, 1, 5, true}, {1, 3, 5, false}, {4, 2, 5, true}, {7, 2, 61, true},
                                  {9, 1, 5, true}, {10, 1, 5, false}, {20, 1, 5, false}};
    ASSERT_EQ(runs.size(), std::size(expected));
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].first_block, expected[i].first_block) << i;
        EXPECT_EQ(runs[i].blocks, expected[i].blocks) << i;
        EXPECT_EQ(runs[i].err, expected[i].err) << i;
        EXPECT_EQ(runs[i].read_back, expected[i].read_back) << i;
    }
}

TEST(Record, KeepsTheTwentySlowestBlocksSlowestFirst)
{
    auto owner = fresh_record(0, 5000, 5000 * 65536);
    DiskRecord &rec = *owner;
    std::mt19937_64 random(7);
    std::vector<SlowBlock> all;
    for (uint64_t b = 0; b < 5000; ++b) {
        const uint64_t us = random() % 1000000;
        all.push_back({b, us});
        record_block(rec, b, us, 0);
    }
    record_finish(rec, false);
    // Blocks with equal times may leave this sort in any order, so the checks below compare times
    // and not block numbers.
    std::sort(all.begin(), all.end(), [](auto &a, auto &b) { return a.us > b.us; });

    const std::vector<SlowBlock> kept = record_slowest_sorted(rec);
    ASSERT_EQ(kept.size(), RECORD_SLOWEST);
    for (size_t i = 0; i < RECORD_SLOWEST; ++i)
        EXPECT_EQ(kept[i].us, all[i].us) << i;
    // The finished record holds them in the same order.
    for (size_t i = 0; i < RECORD_SLOWEST; ++i)
        EXPECT_EQ(rec.slowest[i].us, all[i].us) << i;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. Since draw is a plain function pointer, its lambdas can capture nothing and take
// all their randomness from the generator passed in.
struct Distribution {
    const char *name;
    uint64_t (*draw)(std::mt19937_64 &);
};

class Percentiles : public ::testing::TestWithParam<Distribution> {};

// The histogram and the plain list get the same 200000 values, so the list gives the exact answer.
// The fixed seed repeats the same draws on every run with the same library.
TEST_P(Percentiles, AreWithinOneThirtySecondOfTheExactOnes)
{
    std::mt19937_64 random(11);
    LatencyHistogram histogram;
    std::vector<uint64_t> values;
    for (int i = 0; i < 200000; ++i) {
        const uint64_t us = GetParam().draw(random);
        values.push_back(us);
        histogram.add(us);
    }
    for (double q : {0.5, 0.9, 0.99, 0.999, 1.0}) {
        const uint64_t exact = exact_percentile(values, q);
        const uint64_t got = histogram.percentile(q);
        EXPECT_GE(got, exact) << "q=" << q;
        // The answer may lie above the exact value but not below it. For an exact 3200 the limit
        // is 3200 * 33/32 + 1 = 3301. The extra 1 matters for small values, where a thirty-second
        // is less than one microsecond.
        EXPECT_LE(static_cast<double>(got), static_cast<double>(exact) * (1 + 1.0 / 32) + 1)
            << "q=" << q;
    }
    EXPECT_EQ(histogram.max_us(), *std::max_element(values.begin(), values.end()));
    EXPECT_EQ(histogram.count(), values.size());
}

INSTANTIATE_TEST_SUITE_P(
    Record, Percentiles,
    ::testing::Values(
        Distribution{"fast_memory", [](std::mt19937_64 &r) { return 20 + r() % 40; }},
        Distribution{"disk_with_tail",
                     [](std::mt19937_64 &r) -> uint64_t {
                         // About one draw in 1000 is a slow one of 200000 us or more, the rest
                         // stay below 13000. That makes some 200 slow values in 200000, about as
                         // many as lie above the 0.999 rank, so that percentile falls near the
                         // gap.
                         return r() % 1000 == 0 ? 200000 + r() % 800000 : 4000 + r() % 9000;
                     }},
        Distribution{"log_uniform",
                     [](std::mt19937_64 &r) {
                         // An even spread of the exponent gives each power of two a like share of
                         // the draws, from 1 up to about 10^13 us.
                         return static_cast<uint64_t>(
                             std::exp(std::uniform_real_distribution<>(0, 30)(r)));
                     }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Record, EmptyHistogramHasNoPercentiles)
{
    LatencyHistogram histogram;
    EXPECT_EQ(histogram.percentile(0.5), 0u);
    EXPECT_EQ(histogram.max_us(), 0u);
}

// Both sizes of the one histogram: the record's (32 buckets per power of
// two) and a surface cell's (8).
template <typename Histogram>
class HistogramBuckets : public ::testing::Test {};
using HistogramSizes = ::testing::Types<LatencyHistogram, CellTimes>;
TYPED_TEST_SUITE(HistogramBuckets, HistogramSizes);

TYPED_TEST(HistogramBuckets, BucketBoundsCoverEveryValueOnce)
{
    using H = TypeParam;
    // The values sit on and beside powers of two, with both ends of the 64-bit range.
    for (uint64_t us : {0ull, 15ull, 16ull, 17ull, 63ull, 64ull, 65ull, 1000ull, 123456789ull, ~0ull}) {
        const int b = H::bucket_of(us);
        ASSERT_GE(b, 0);
        ASSERT_LT(b, H::BUCKETS);
        EXPECT_LE(us, H::bucket_upper(b)) << us;
        // Bucket 0 has no bucket below it to compare with.
        if (b > 0) {
            EXPECT_GT(us, H::bucket_upper(b - 1)) << us;
        }
    }
    // Every bucket's bound is its own largest value and the next one's
    // smallest less one, up to the last, which ends at the largest value.
    for (int b = 0; b + 1 < H::BUCKETS; ++b) {
        // The loop stops one short because the last bucket's bound plus 1 would wrap to 0.
        ASSERT_EQ(H::bucket_of(H::bucket_upper(b)), b);
        ASSERT_EQ(H::bucket_of(H::bucket_upper(b) + 1), b + 1);
    }
    EXPECT_EQ(H::bucket_upper(H::BUCKETS - 1), ~0ull);
}

// The second argument of add is a count, so 300 twice makes a sum of 600. The larger 5000 goes in
// first, so a maximum that outlived clear would show.
TYPED_TEST(HistogramBuckets, ClearedItCountsOnlyWhatCameAfter)
{
    TypeParam histogram;
    histogram.add(5000, 3);
    histogram.add(7);
    histogram.clear();
    EXPECT_EQ(histogram.count(), 0u);
    EXPECT_EQ(histogram.percentile(1.0), 0u);
    histogram.add(300, 2);
    EXPECT_EQ(histogram.count(), 2u);
    EXPECT_EQ(histogram.sum_us(), 600u);
    EXPECT_EQ(histogram.max_us(), 300u);
    // Exactly 300 is expected although a bucket at this size spans several values, so a bucket's
    // upper bound alone would not do.
    EXPECT_EQ(histogram.median(), 300u);
    EXPECT_EQ(histogram.percentile(1.0), 300u);
}

// Blocks are 65536 bytes and sectors 512, so a full block is 128 sectors. end_bytes is the offset
// where the range ends, not its length, and last_lba is itself part of the range.
struct RangeCase {
    uint64_t first_block, blocks, end_bytes;
    uint64_t first_lba, last_lba;
};

TEST(Record, RangeInSectorsEndsAtTheRealLastByte)
{
    // In the second case 17 full blocks would end at sector 2175, but the last one holds a single
    // sector, so the range ends at 2048.
    const RangeCase cases[] = {
        {0, 16, 16 * 65536, 0, 16 * 128 - 1},
        // 1 MiB + 512 bytes: a last block of one sector.
        {0, 17, 1048576 + 512, 0, 2048},
        {3, 2, 5 * 65536, 3 * 128, 5 * 128 - 1},
    };
    for (const RangeCase &c : cases) {
        auto owner = fresh_record(c.first_block, c.blocks, c.end_bytes);
        DiskRecord &rec = *owner;
        EXPECT_EQ(record_first_lba(rec), c.first_lba);
        EXPECT_EQ(record_last_lba(rec), c.last_lba);
    }
}

TEST(Record, ThroughputCountsOnlyTheBytesOfTheRange)
{
    auto owner = fresh_record(0, 17, 1048576 + 512);
    DiskRecord &rec = *owner;
    for (uint64_t b = 0; b < 17; ++b)
        record_block(rec, b, 10, 0);
    record_finish(rec, false);
    // Setting the time by hand makes the rate a known figure: 1049088 bytes in 2 s is 524544 per
    // second, where 17 full blocks would give 557056.
    rec.seconds = 2.0;
    EXPECT_DOUBLE_EQ(record_bytes_per_second(rec), (1048576 + 512) / 2.0);
}

TEST(Record, TimesAreUtcIso8601)
{
    EXPECT_EQ(record_iso8601(timespec{1798065224, 0}), "2026-12-23T22:33:44Z");
    // The part of a second is cut off, not rounded up.
    EXPECT_EQ(record_iso8601(timespec{0, 999999999}), "1970-01-01T00:00:00Z");
}

}  // namespace
