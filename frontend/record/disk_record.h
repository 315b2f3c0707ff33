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

#include <sys/types.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/block_classes.h"
#include "record/log_histogram.h"
#include "record/relaxed_counter.h"
#include "record/record_io.h"
#include "record/smart_selftest.h"
#include "record/temperature_record.h"
#include "record/smart_snapshot.h"
#include "record/surface_cells.h"

struct RecordDevice {
    std::string path;  // as given, e.g. "/dev/disk/by-id/..." or "/dev/sdb"
    std::string name;  // kernel name, e.g. "sdb"
    std::string model;                  // as the kernel gives it, "" when unknown
    std::optional<std::string> serial;  // none when neither sysfs nor SMART has one
    uint64_t capacity_bytes = 0;
    uint32_t logical_sector_bytes = 512;
    std::optional<std::string> wwn;  // "naa.5000c500a1b2c3d4", "eui...."; none when unknown
    dev_t rdev = 0;  // the device number of the node that was opened; 0 when unknown
};

// Consecutive blocks that failed with one error number: a vanished disk or a
// bad region is one entry, so memory follows the number of bad regions.
struct FailedRun {
    uint64_t first_block;
    uint64_t blocks;
    int err;
    bool read_back = false;  // failed in the read-back after a zero-fill, not in the test's own pass
};

// A failed block into runs kept in disk order: it lengthens the run that
// ends just before it with the same error in the same pass, or starts a run
// in its place; a block already in a run is left as it was. The test's
// blocks, the read-back's and those of a kept report go in through this one.
void failed_runs_add(std::vector<FailedRun> &runs, uint64_t block, int err, bool read_back);

// Consecutive failing sectors, in the device's logical sectors.
struct SectorRun {
    uint64_t lba;
    uint64_t count;
};

// A failing block of a read test read again sector by sector: the sectors
// that still failed (none: the block read well this time), in disk order.
struct NarrowedBlock {
    uint64_t block;
    std::vector<SectorRun> sectors;
    int err;  // the first failing sector's errno; 0 when none failed
};

// How many failing blocks a read test reads again sector by sector.
constexpr uint64_t NARROW_DEFAULT_BLOCKS = 256;
constexpr uint64_t NARROW_ALL = UINT64_MAX;

// A block that the verify pass read back other than was written.
struct Mismatch {
    uint64_t block;
    uint64_t offset_bytes;  // of its first byte that differs, from the disk's start
    // A block of a wrapping disk's fake part: where the data written to it
    // was found, in bytes from the disk's start; RECORD_NO_WRAP otherwise.
    uint64_t appears_at_bytes = UINT64_MAX;
    // The random pattern's finding: the block whose data this one holds
    // instead of its own (a write to that block landed here, or a read of
    // this one was served from there), in bytes from the disk's start;
    // RECORD_NO_DATA_OF otherwise.
    uint64_t data_of_bytes = UINT64_MAX;
};

constexpr uint64_t RECORD_NO_DATA_OF = UINT64_MAX;

constexpr uint64_t RECORD_NO_WRAP = UINT64_MAX;

// What the read-back's stamps showed of a disk whose capacity wraps: the
// lowest block whose data appeared at a lower one, and where the part that
// stores nothing of its own begins (blocks from fake_first_block on).
struct WrapFinding {
    uint64_t written_block;
    uint64_t appears_block;
    uint64_t fake_first_block;
    uint64_t fake_blocks = 0;  // of the fake part, read back and counted as mismatches
};

struct SlowBlock {
    uint64_t block;
    uint64_t us;  // the block's time (at a depth above 1, its service time)
    // From its submission to its completion, its waits behind the others in
    // flight included; us when one block was in flight at a time.
    uint64_t flight_us = 0;
};

// The record's block times: 32 buckets per power of two, a percentile off
// by at most 1/32 of itself.
using LatencyHistogram = LogLinearHistogram<5>;

constexpr size_t RECORD_SLOWEST = 20;
// A block in flight this long is a disk that does not answer: the progress
// says so, and the record keeps the longest such wait.
constexpr uint64_t NO_ANSWER_US = 10000000;
// progress_self_test_remaining while no self-test runs, and while one runs
// whose progress the drive does not give.
constexpr uint64_t SELF_TEST_NOT_RUNNING = UINT64_MAX;
constexpr uint64_t SELF_TEST_PERCENT_UNKNOWN = 101;
// The mismatches kept one by one; class_counts[CLASS_MISMATCH] counts all.
constexpr size_t RECORD_MISMATCHES_MAX = 65536;
// record_verified_block()'s mismatch_at of a block that read back as written.
constexpr uint64_t RECORD_NO_MISMATCH = UINT64_MAX;
// record_verified_block()'s stamp_of of a block that holds no other block's stamp.
constexpr uint64_t RECORD_NO_STAMP = UINT64_MAX;

// Where a disk's test is, in the order its worker goes through them.
enum RecordPhase : uint64_t {
    RECORD_PHASE_STARTING = 0,  // opened, its first block not yet asked for
    RECORD_PHASE_SELF_TEST,     // the drive's own self-test (--smart-test)
    RECORD_PHASE_PASS,          // the test's own pass: the read, or the zero-fill
    RECORD_PHASE_READ_BACK,     // the read-back after the zero-fill (--verify)
    RECORD_PHASE_NARROWING,     // a read test's failing blocks read again sector by sector
    RECORD_PHASE_OUTPUTS,       // SMART after it and the reports: no block of the test is asked for any more
};

// "starting", "self-test", "read", "write", "read-back", "narrowing", "outputs".
const char *record_phase_name(RecordPhase phase, const std::string &test);

// A block that the disk had not answered: its number, how long it had
// waited, and whether what waited was the flush of the write cache after it.
struct InFlightBlock {
    uint64_t block = 0;
    uint64_t us = 0;
    bool flush = false;
};

// One run of a test over its range: a test that was resumed has several.
struct RecordRun {
    timespec started{};   // CLOCK_REALTIME
    timespec finished{};  // CLOCK_REALTIME
    uint64_t first_block = 0;  // where this run began
    uint64_t blocks = 0;       // done in this run
    // Monotonic seconds of this run: all of it, and the test's own pass
    // (the read or the zero-fill); the rest is the read-back's.
    double seconds = 0;
    double pass_seconds = 0;
    // The read-back of --verify in this run: where it began and the blocks
    // it read back (0: none in this run).
    uint64_t verify_first_block = 0;
    uint64_t verify_blocks = 0;
};

struct DiskRecord {
    RecordDevice device;
    std::string test;  // "read" or "write-zeros"
    // What a write test wrote: "zeros", or "random", each block made from
    // pattern_seed and its number (libdiskprobe/pattern.h), so that its
    // read-back names the block whose data it finds anywhere.
    std::string pattern = "zeros";
    uint64_t pattern_seed = 0;
    // A patrol's pass (a read test): the disk's key in the patrol's state
    // folder ("wwn-...", "serial-..."); "" for any other test.
    std::string patrol_key;
    // --max-rate: the blocks were submitted at most this fast (bytes per
    // second); 0: no cap.
    uint64_t max_rate_bytes_per_s = 0;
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

    // The read-back after a zero-fill (--verify), filled by the worker of
    // that pass through record_verified_block(): a block that fails to read
    // back goes into failures (read_back) and class "error", one that reads
    // back other than was written into mismatches and class "mismatch"
    // (either stays counted in its write-time class too); its times are its
    // own. A block that failed when written is neither verified nor counted
    // again.
    bool verify = false;  // asked for: the read-back is part of the test
    bool verify_ran = false;
    bool verify_interrupted = false;  // stopped before it had read back its range (or before it began)
    uint64_t verify_blocks_done = 0;
    uint64_t verify_verified = 0;    // read back as written
    uint64_t verify_unreadable = 0;  // could not be read back
    double verify_seconds = 0;  // monotonic, the check's own time, over every run
    int verify_queue_depth = 1;  // blocks in flight at most (the zero-fill's depth, auto's choice)
    timespec verify_started_mono{};
    std::vector<Mismatch> mismatches;  // in disk order, the first RECORD_MISMATCHES_MAX
    LatencyHistogram verify_latency;
    std::optional<WrapFinding> wrap;
    // Stamps found on other blocks than their own during the read-back
    // (written block, block it appeared on), at most one per stamp.
    std::vector<std::pair<uint64_t, uint64_t>> wrap_evidence;

    // The longest wait of a block of NO_ANSWER_US or more (its own time once
    // it answered; a checkpoint also counts the block still in flight).
    std::optional<SlowBlock> longest_no_answer;
    // The read-back's slowest block, for the cut-off below.
    std::optional<SlowBlock> verify_slowest;
    // A block that took this long or longer did not answer and makes the
    // disk failing: the kernel's command timeout for the disk (sysfs
    // device/timeout, 30 s where there is none), or --slow-fails
    // (no_answer_limit_given); 0: no cut-off.
    uint64_t no_answer_fails_us = 0;
    bool no_answer_limit_given = false;

    // Why the test stopped before the range's end on its own (the disk
    // vanished, too many failing blocks), "" when it did not; the blocks not
    // reached are not tested.
    std::string stop_reason;
    // Blocks sent to a vanished disk after it went: neither failing nor
    // tested (session/disk_stop.h).
    uint64_t blocks_not_answering = 0;

    // How the blocks went to the disk; set on the worker after the loop.
    RecordIo io;

    bool interrupted = false;
    // A checkpoint of a test that is still running (or was, when the
    // process died): record_checkpoint_copy() sets it. `stopping`: a
    // signal asked it to stop, and it waits for the blocks in flight.
    bool running = false;
    bool stopping = false;
    // A checkpoint's block in flight when it was taken (none: none was).
    std::optional<InFlightBlock> in_flight;
    // With the write cache: the blocks written into the drive's cache,
    // flushed or not (blocks_done counts those a flush has decided); set
    // in a checkpoint's copy and at the end.
    uint64_t blocks_written = 0;
    // A stopped test that did not wait any longer for a block the disk did
    // not answer: that block, left in flight when the record was closed.
    std::optional<InFlightBlock> left_in_flight;
    timespec started{};   // CLOCK_REALTIME; the first run's start
    timespec finished{};  // CLOCK_REALTIME, the end of the last pass
    double seconds = 0;   // monotonic, start to the end of the last pass, over every run
    double pass_seconds = 0;  // monotonic, the test's own pass (the read, or the zero-fill)
    timespec started_mono{};
    timespec pass_ended_mono{};  // where this run's pass ended and its read-back began

    // A test resumed from a kept report: its earlier runs, the blocks they
    // did (in order from first_block) and read back, and their seconds in
    // all and in each phase. This run's start and first block.
    std::vector<RecordRun> earlier_runs;
    uint64_t blocks_done_before = 0;
    std::string resumed_from;  // the kept report's path, for the summary
    double seconds_before = 0;
    double pass_seconds_before = 0;
    uint64_t verify_blocks_before = 0;
    double verify_seconds_before = 0;
    timespec run_started{};  // CLOCK_REALTIME
    uint64_t run_first_block = 0;

    // The drive's own counters before and after, read by the caller around
    // the surface test (not on the worker).
    SmartRecord smart;
    // --smart-test: the drive's own self-test, run before the surface test
    // on the disk's worker.
    std::optional<SelfTestResult> self_test;
    // The drive's temperature during the test (session/temperature_watch.h).
    TemperatureRecord temperature;

    // After a read test's pass: its failing blocks read again sector by
    // sector, at most narrow_limit of them (the first ones), in disk order.
    uint64_t narrow_limit = 0;  // 0: not asked (--narrow none, or a write test)
    uint64_t narrow_total = 0;  // the failing blocks to narrow
    bool narrow_interrupted = false;
    // Why the failing blocks were not narrowed at all: "stopped" (a signal
    // stopped the test), "the disk stopped answering"; "" otherwise.
    std::string not_narrowed;
    std::vector<NarrowedBlock> narrowed;

    // Readable from any thread while the test runs (relaxed: counters only).
    // The record copies whole; only its worker may copy it while it runs.
    RelaxedCounter progress_blocks_done{0};
    RelaxedCounter progress_failed_blocks{0};
    // Set by the worker when the read-back begins (1, release: this run's
    // pass's microseconds before it are then readable), and its blocks so
    // far (a resumed test's earlier runs' included).
    RelaxedCounter progress_verifying{0};
    RelaxedCounter progress_verify_done{0};
    RelaxedCounter progress_pass_us{0};
    // While the drive runs its self-test: the percentage it has left, or
    // SELF_TEST_PERCENT_UNKNOWN; otherwise SELF_TEST_NOT_RUNNING.
    RelaxedCounter progress_self_test_remaining{SELF_TEST_NOT_RUNNING};
    // CLOCK_MONOTONIC nanoseconds of started_mono, 0 until record_start():
    // each disk's progress counts its own time.
    RelaxedCounter progress_started_ns{0};
    // While the failing blocks are read again sector by sector: how many
    // there are (0 before and after) and how many are done.
    RelaxedCounter progress_narrowing{0};
    RelaxedCounter progress_narrowed{0};
    // A RecordPhase, stored by the worker as it goes on.
    RelaxedCounter progress_phase{RECORD_PHASE_STARTING};
    // The drive's last temperature, TEMPERATURE_NONE until one is read
    // (else degrees + TEMPERATURE_OFFSET), and 1 while the test is paused
    // at its critical temperature; stored by the temperature watch.
    RelaxedCounter progress_temperature{TEMPERATURE_NONE};
    RelaxedCounter progress_temperature_paused{0};
};

// The model, serial and WWN that sysfs did not give, from the drive's own
// SMART answer (before the test, else after it), after the SMART readings.
void record_identity_from_smart(DiskRecord &rec);
// The same from one SMART answer, into the device a record names.
void record_identity_from_snapshot(RecordDevice &dev, const SmartSnapshot &snap);

// The range in 512-byte sectors, inclusive, for the report and the summary.
uint64_t record_first_lba(const DiskRecord &rec);
uint64_t record_last_lba(const DiskRecord &rec);
uint64_t record_block_offset(const DiskRecord &rec, uint64_t block);  // bytes
uint64_t record_block_lba(const DiskRecord &rec, uint64_t block);     // 512-byte sectors

void record_start(DiskRecord &rec);
// On the worker, once per block, in disk order: its time `us` (the library's
// blk_access_time) classes it, and flight_us (blk_flight_time) goes beside
// it into the slowest list; without flight_us it is us.
void record_block(DiskRecord &rec, uint64_t block, uint64_t us, int err);
void record_block(DiskRecord &rec, uint64_t block, uint64_t us, uint64_t flight_us, int err);
// On the verify pass's worker, once per block, in disk order; mismatch_at is
// the bytes from the block's start to its first byte that differs, or
// RECORD_NO_MISMATCH.
// stamp_of, with a mismatch, is the block whose stamp this one holds, or
// RECORD_NO_STAMP.
void record_verified_block(DiskRecord &rec, uint64_t block, uint64_t us, int err, uint64_t mismatch_at,
                           uint64_t stamp_of = RECORD_NO_STAMP);
// The end of the test's own pass.
void record_finish(DiskRecord &rec, bool interrupted);
// A copy of a running record as if it ended now, for a checkpoint; on the
// worker, between blocks. Its finished time and seconds are now's.
DiskRecord record_checkpoint_copy(const DiskRecord &rec);
// Keeps a wait of `us` for `block` as the longest one when it is of
// NO_ANSWER_US or more and longer than the one kept.
void record_note_wait(DiskRecord &rec, uint64_t block, uint64_t us);
// On the worker before the read-back's first block.
void record_verify_start(DiskRecord &rec);
// The end of the read-back (stopped: before it had read back its range):
// the wrap is worked out, the run's end and time cover both passes.
void record_verify_finish(DiskRecord &rec, bool stopped);
// The sectors actually tested, inclusive; false when no block was done.
bool record_tested_lbas(const DiskRecord &rec, uint64_t *first_lba, uint64_t *last_lba);
// Whether the test covered its whole range, the read-back included when asked.
bool record_complete(const DiskRecord &rec);
// Whether the read-back of --verify read back the whole range.
bool record_verify_complete(const DiskRecord &rec);
// Bytes per second of the read-back over its own time; 0 for none.
double record_verify_bytes_per_second(const DiskRecord &rec);

uint64_t record_failed_blocks(const DiskRecord &rec);
// The device's logical sector size: the unit of every LBA of the record.
uint64_t record_sector_bytes(const DiskRecord &rec);
// What narrowing found of `block`, or null when it was not narrowed.
const NarrowedBlock *record_narrowed(const DiskRecord &rec, uint64_t block);
// Failing blocks of the test's own pass, and of the read-back.
uint64_t record_failed_blocks_in(const DiskRecord &rec, bool read_back);
// Every run of the test, this one last.
std::vector<RecordRun> record_runs(const DiskRecord &rec);
// "running", "stopping" (a running one that a signal asked to stop),
// "finished" (the whole range), "stopped" (by the test itself: a vanished
// disk, --max-errors) or "interrupted" (by a signal).
const char *record_state(const DiskRecord &rec);
// The slowest blocks, slowest first.
std::vector<SlowBlock> record_slowest_sorted(const DiskRecord &rec);
// The test's own pass's seconds: all of them unless a read-back followed.
double record_pass_seconds(const DiskRecord &rec);
// Bytes per second of the test's own pass over its time; 0 for a test of no time.
double record_bytes_per_second(const DiskRecord &rec);
// "2026-12-23T22:33:44Z"
std::string record_iso8601(const timespec &t);
