// SPDX-License-Identifier: GPL-2.0-or-later
// The record of one surface test of one disk: what it tested, every block's
// class, every failing block, the slowest blocks and the block-time
// distribution. The summary, the reports and the metrics are each a small
// writer over this one record.
//
// Threads: the worker fills the record through record_block() while the test
// runs, nothing else touches it then but the two progress counters; after the
// worker has been joined, the record belongs to the caller.
#pragma once

#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/block_classes.h"
#include "record/relaxed_counter.h"
#include "record/smart_snapshot.h"
#include "record/surface_cells.h"

struct RecordDevice {
    std::string path;  // as given, e.g. "/dev/disk/by-id/..." or "/dev/sdb"
    std::string name;  // kernel name, e.g. "sdb"
    std::string model;                  // as the kernel gives it, "" when unknown
    std::optional<std::string> serial;  // none when sysfs has none
    uint64_t capacity_bytes = 0;
    uint32_t logical_sector_bytes = 512;
};

// Consecutive blocks that failed with one error number: a vanished disk or a
// bad region is one entry, so memory follows the number of bad regions.
struct FailedRun {
    uint64_t first_block;
    uint64_t blocks;
    int err;
};

// A block that the verify pass read back other than was written.
struct Mismatch {
    uint64_t block;
    uint64_t offset_bytes;  // of its first byte that differs, from the disk's start
};

struct SlowBlock {
    uint64_t block;
    uint64_t us;
};

// Block times in microseconds, log-linear buckets: exact below 64 us, then 32
// buckets per power of two (a percentile is off by at most 1/32 of itself).
class LatencyHistogram {
public:
    void add(uint64_t us);
    // The smallest bucket bound at or below which a fraction q (0..1] of the
    // blocks lie, never above the largest time seen; 0 when empty.
    uint64_t percentile(double q) const;
    uint64_t count() const { return count_; }
    uint64_t max_us() const { return max_us_; }
    uint64_t sum_us() const { return sum_us_; }

    static constexpr int BUCKETS = 64 + 58 * 32;
    static int bucket_of(uint64_t us);
    static uint64_t bucket_upper(int bucket);  // inclusive

private:
    std::array<uint64_t, BUCKETS> buckets_{};
    uint64_t count_ = 0;
    uint64_t max_us_ = 0;
    uint64_t sum_us_ = 0;
};

constexpr size_t RECORD_SLOWEST = 20;
// A block in flight this long is a disk that does not answer: the progress
// says so, and the record keeps the longest such wait.
constexpr uint64_t NO_ANSWER_US = 10000000;
// The mismatches kept one by one; class_counts[CLASS_MISMATCH] counts all.
constexpr size_t RECORD_MISMATCHES_MAX = 65536;
// record_verified_block()'s mismatch_at of a block that read back as written.
constexpr uint64_t RECORD_NO_MISMATCH = UINT64_MAX;

struct DiskRecord {
    RecordDevice device;
    std::string test;  // "read" or "write-zeros"
    uint64_t block_bytes = 65536;
    // The tested range: blocks [first_block, first_block + blocks_total); the
    // last one may be short, the range ends at end_bytes.
    uint64_t first_block = 0;
    uint64_t blocks_total = 0;
    uint64_t end_bytes = 0;

    // Filled by the worker.
    uint64_t blocks_done = 0;
    std::array<uint64_t, BLOCK_CLASSES> class_counts{};
    std::vector<FailedRun> failures;  // in disk order
    std::vector<SlowBlock> slowest;   // at most RECORD_SLOWEST; a min-heap while running
    LatencyHistogram latency;
    // The range in at most SURFACE_CELLS_MAX cells, for the surface picture;
    // laid out by record_start() from first_block and blocks_total.
    SurfaceCells surface_cells;

    // The verify pass after a zero-fill (--verify), filled by the worker of
    // that pass through record_verified_block(): a block that fails to read
    // back goes into failures and class "error", one that reads back other
    // than was written into mismatches and class "mismatch" (either stays
    // counted in its write-time class too); its times are its own.
    bool verify = false;
    uint64_t verify_blocks_done = 0;
    double verify_seconds = 0;  // monotonic, the check's own time
    std::vector<Mismatch> mismatches;  // in disk order, the first RECORD_MISMATCHES_MAX
    LatencyHistogram verify_latency;

    // The longest wait of a block of NO_ANSWER_US or more (its own time once
    // it answered; a checkpoint also counts the block still in flight).
    std::optional<SlowBlock> longest_no_answer;

    // Why the test stopped before the range's end on its own (the disk
    // vanished, too many failing blocks), "" when it did not; the blocks not
    // reached are not tested.
    std::string stop_reason;

    bool interrupted = false;
    timespec started{};   // CLOCK_REALTIME
    timespec finished{};  // CLOCK_REALTIME
    double seconds = 0;   // monotonic, start to end
    timespec started_mono{};

    // The drive's own counters before and after, read by the caller around
    // the surface test (not on the worker).
    SmartRecord smart;

    // Readable from any thread while the test runs (relaxed: counters only).
    // The record copies whole; only its worker may copy it while it runs.
    RelaxedCounter progress_blocks_done{0};
    RelaxedCounter progress_failed_blocks{0};
};

// The range in 512-byte sectors, inclusive, for the report and the summary.
uint64_t record_first_lba(const DiskRecord &rec);
uint64_t record_last_lba(const DiskRecord &rec);
uint64_t record_block_offset(const DiskRecord &rec, uint64_t block);  // bytes
uint64_t record_block_lba(const DiskRecord &rec, uint64_t block);     // 512-byte sectors

void record_start(DiskRecord &rec);
// On the worker, once per block, in disk order.
void record_block(DiskRecord &rec, uint64_t block, uint64_t us, int err);
// On the verify pass's worker, once per block, in disk order; mismatch_at is
// the bytes from the block's start to its first byte that differs, or
// RECORD_NO_MISMATCH.
void record_verified_block(DiskRecord &rec, uint64_t block, uint64_t us, int err, uint64_t mismatch_at);
void record_finish(DiskRecord &rec, bool interrupted);
// A copy of a running record as if it ended now, for a checkpoint; on the
// worker, between blocks. Its finished time and seconds are now's.
DiskRecord record_checkpoint_copy(const DiskRecord &rec);
// Keeps a wait of `us` for `block` as the longest one when it is of
// NO_ANSWER_US or more and longer than the one kept.
void record_note_wait(DiskRecord &rec, uint64_t block, uint64_t us);

uint64_t record_failed_blocks(const DiskRecord &rec);
// The slowest blocks, slowest first.
std::vector<SlowBlock> record_slowest_sorted(const DiskRecord &rec);
// Bytes per second over the test's time; 0 for a test of no time.
double record_bytes_per_second(const DiskRecord &rec);
// "2026-12-23T22:33:44Z"
std::string record_iso8601(const timespec &t);
