// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/disk_record.h"

#include <algorithm>

#include "dp_assert.h"
#include "libdiskprobe.h"

namespace {

constexpr uint64_t SECTOR_BYTES = 512;

// With "greater" as the heap's order, the standard heap functions keep the fastest block at the
// front, and sort_heap leaves the slowest first.
bool faster(const SlowBlock &a, const SlowBlock &b) { return a.us > b.us; }

timespec clock_read(clockid_t clock)
{
    timespec t{};
    DP_ASSERT(clock_gettime(clock, &t) == 0);
    return t;
}

double seconds_between(const timespec &from, const timespec &to)
{
    // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 3.1 s is 2
    // - 0.8 = 1.2.
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

// The first run that ends after `block`; runs are in disk order.
std::vector<FailedRun>::const_iterator run_after(const std::vector<FailedRun> &runs, uint64_t block)
{
    // A run's end is exclusive: for a run of 3 blocks from 10, block 12 finds that run and block
    // 13 the one after it.
    return std::upper_bound(runs.begin(), runs.end(), block,
                            [](uint64_t b, const FailedRun &run) { return b < run.first_block + run.blocks; });
}

bool failed_before(const DiskRecord &rec, uint64_t block)
{
    // The run found ends after the block, so it holds the block exactly when it also starts at or
    // before it.
    auto it = run_after(rec.failures, block);
    return it != rec.failures.end() && it->first_block <= block;
}

bool is_mismatch(const DiskRecord &rec, uint64_t block)
{
    // The binary search relies on mismatches staying in disk order.
    auto it = std::lower_bound(rec.mismatches.begin(), rec.mismatches.end(), block,
                               [](const Mismatch &m, uint64_t b) { return m.block < b; });
    return it != rec.mismatches.end() && it->block == block;
}

// The stamps found on lower blocks tell where the part that stores nothing
// of its own begins: a wrap maps block X to X - C, C the real capacity in
// blocks, so the smallest shift is C; never past the lowest block proven
// fake, never before the range.
WrapFinding wrap_of(const DiskRecord &rec)
{
    // The maximum as a start lets the first pair replace it. The evidence must not be empty, which
    // record_verify_finish() checks before it calls.
    WrapFinding found{UINT64_MAX, 0, 0};
    uint64_t shift = UINT64_MAX;
    for (const auto &[written, appears] : rec.wrap_evidence) {
        if (written < found.written_block)
            found = {written, appears, 0};
        // The subtraction cannot wrap below zero, because record_verified_block() keeps only
        // stamps of blocks later than the one they were found on. Pairs (1000, 0) and (1005, 5)
        // both give a shift of 1000, so the fake part begins at block 1000.
        shift = std::min(shift, written - appears);
    }
    found.fake_first_block = std::clamp(shift, rec.first_block, found.written_block);
    return found;
}

// Every block of the fake part that was read back is a block that holds no
// data of its own: a mismatch, no longer verified; the blocks whose stamps
// showed it are listed with where their data appeared.
void mark_fake_part(DiskRecord &rec)
{
    // A copy for the bounds; the count of fake blocks goes into rec.wrap itself.
    const WrapFinding wrap = *rec.wrap;
    std::vector<uint64_t> shown_on;  // blocks that held another's stamp
    for (const auto &pair : rec.wrap_evidence)
        shown_on.push_back(pair.second);
    std::sort(shown_on.begin(), shown_on.end());
    // Blocks the read-back did not reach are left out, so a stopped check counts only what it
    // read.
    const uint64_t read_end = rec.first_block + rec.verify_blocks_done;
    for (uint64_t b = wrap.fake_first_block; b < read_end; ++b) {
        // A block that already failed or is listed as a mismatch has been counted, and must not be
        // counted a second time.
        if (failed_before(rec, b) || is_mismatch(rec, b))
            continue;
        // A block that showed another's stamp was never added to verify_verified, so only the
        // others are taken back out of it.
        if (!std::binary_search(shown_on.begin(), shown_on.end(), b))
            rec.verify_verified -= 1;
        rec.class_counts[CLASS_MISMATCH] += 1;
        surface_cells_mark(rec.surface_cells, b, CLASS_MISMATCH);
        rec.progress_failed_blocks.fetch_add(1, std::memory_order_relaxed);
        rec.wrap->fake_blocks += 1;
    }
    for (const auto &[written, appears] : rec.wrap_evidence) {
        if (written < wrap.fake_first_block || rec.mismatches.size() >= RECORD_MISMATCHES_MAX)
            continue;
        // The whole block went elsewhere, so its first differing byte is given as its start.
        Mismatch m{written, record_block_offset(rec, written), record_block_offset(rec, appears)};
        auto it = std::lower_bound(rec.mismatches.begin(), rec.mismatches.end(), written,
                                   [](const Mismatch &x, uint64_t b) { return x.block < b; });
        // A block already listed has its entry replaced by the one that says where its data
        // appeared, so the list keeps one entry per block.
        if (it == rec.mismatches.end() || it->block != written)
            rec.mismatches.insert(it, m);
        else
            *it = m;
    }
}

void note_time(DiskRecord &rec, uint64_t block, uint64_t us, uint64_t flight_us)
{
    std::vector<SlowBlock> &heap = rec.slowest;
    // Until the list is full every block goes in. After that a block must be strictly slower than
    // the front, the fastest one kept, so of equal times the earlier block stays.
    if (heap.size() < RECORD_SLOWEST) {
        heap.push_back({block, us, flight_us});
        std::push_heap(heap.begin(), heap.end(), faster);
    } else if (us > heap.front().us) {
        // pop_heap moves the fastest to the back, where it is overwritten, and push_heap then
        // restores the heap order.
        std::pop_heap(heap.begin(), heap.end(), faster);
        heap.back() = {block, us, flight_us};
        std::push_heap(heap.begin(), heap.end(), faster);
    }
}

}  // namespace

void failed_runs_add(std::vector<FailedRun> &runs, uint64_t block, int err, bool read_back)
{
    // Going through the index turns the const iterator of run_after() into one that can insert.
    const auto it = runs.begin() + (run_after(runs, block) - runs.begin());
    // A block already in a run is failing already (a kept report may name
    // it again): a second run of it would count it twice.
    if (it != runs.end() && it->first_block <= block)
        return;
    // Only the run before can grow. With a run of 3 blocks from 10, block 13 with the same error
    // and pass makes it 4 blocks; another error starts a new run. A run that begins right after
    // the block is not joined to it.
    if (it != runs.begin()) {
        FailedRun &before = *(it - 1);
        if (before.err == err && before.read_back == read_back &&
            before.first_block + before.blocks == block) {
            before.blocks += 1;
            return;
        }
    }
    runs.insert(it, {block, 1, err, read_back});
}

void record_identity_from_smart(DiskRecord &rec)
{
    // One snapshot is used, not a mix: if there is one from before the test, a serial that it
    // lacks is not looked for in the later one.
    const std::optional<SmartSnapshot> &snap = rec.smart.before ? rec.smart.before : rec.smart.after;
    if (snap)
        record_identity_from_snapshot(rec.device, *snap);
}

void record_identity_from_snapshot(RecordDevice &dev, const SmartSnapshot &snap)
{
    auto known = [](const std::optional<std::string> &text) {
        return text && text->find_first_not_of(' ') != std::string::npos;
    };
    // Only unknown or blank fields are filled, so what the device already says of itself is never
    // replaced.
    if (dev.model.find_first_not_of(' ') == std::string::npos && known(snap.model))
        dev.model = *snap.model;
    if (!known(dev.serial) && known(snap.serial))
        dev.serial = snap.serial;
    if (!known(dev.wwn) && known(snap.wwn))
        dev.wwn = snap.wwn;
}

// Block numbers count from the disk's start, not from the range's, so first_block must not be
// added.
uint64_t record_block_offset(const DiskRecord &rec, uint64_t block) { return block * rec.block_bytes; }

// The fallback also keeps the LBA divisions from dividing by zero when the sector size was left at
// 0.
uint64_t record_sector_bytes(const DiskRecord &rec)
{
    return rec.device.logical_sector_bytes != 0 ? rec.device.logical_sector_bytes : SECTOR_BYTES;
}

uint64_t record_block_lba(const DiskRecord &rec, uint64_t block)
{
    // With 65536-byte blocks, block 3 starts at byte 196608: LBA 384 with 512-byte sectors, 48
    // with 4096-byte ones.
    return record_block_offset(rec, block) / record_sector_bytes(rec);
}

const NarrowedBlock *record_narrowed(const DiskRecord &rec, uint64_t block)
{
    auto it = std::lower_bound(rec.narrowed.begin(), rec.narrowed.end(), block,
                               [](const NarrowedBlock &n, uint64_t b) { return n.block < b; });
    // The pointer goes into rec.narrowed and holds only until that vector changes.
    return it != rec.narrowed.end() && it->block == block ? &*it : nullptr;
}

uint64_t record_first_lba(const DiskRecord &rec) { return record_block_lba(rec, rec.first_block); }

uint64_t record_last_lba(const DiskRecord &rec)
{
    // end_bytes is exclusive, so 1 is subtracted below; without this check an end of 0 would wrap
    // to a huge LBA. An end of 1048576 gives LBA 2047 with 512-byte sectors.
    if (rec.end_bytes == 0)
        return 0;
    return (rec.end_bytes - 1) / record_sector_bytes(rec);
}

void record_start(DiskRecord &rec)
{
    rec.run_started = clock_read(CLOCK_REALTIME);
    rec.started_mono = clock_read(CLOCK_MONOTONIC);
    rec.progress_started_ns.store(static_cast<uint64_t>(rec.started_mono.tv_sec) * 1000000000 +
                                      rec.started_mono.tv_nsec,
                                  std::memory_order_relaxed);
    // blocks_done still holds the earlier runs' blocks here: a range from block 0 with 500 done
    // goes on at block 500.
    rec.run_first_block = rec.first_block + rec.blocks_done;
    // A resumed record keeps its first run's start and its cells.
    if (!rec.earlier_runs.empty())
        return;
    rec.started = rec.run_started;
    surface_cells_prepare(rec.surface_cells, rec.first_block, rec.blocks_total);
}

void record_block(DiskRecord &rec, uint64_t block, uint64_t us, int err)
{
    record_block(rec, block, us, us, err);
}

void record_block(DiskRecord &rec, uint64_t block, uint64_t us, uint64_t flight_us, int err)
{
    // The same class goes to the counts and the surface cells, so the two agree on each block.
    const int block_class = block_class_of(us, err);
    rec.class_counts[block_class] += 1;
    if (err != 0) {
        failed_runs_add(rec.failures, block, err, false);
        rec.progress_failed_blocks.fetch_add(1, std::memory_order_relaxed);
    }
    // A failed block's time counts in the distribution too, as it does in the slowest list.
    rec.latency.add(us);
    surface_cells_add(rec.surface_cells, block, us, block_class);
    // The time in flight is raised to at least the block's own time, so the list never shows a
    // wait shorter than the service.
    note_time(rec, block, us, std::max(flight_us, us));
    record_note_wait(rec, block, us);
    rec.blocks_done += 1;
    rec.progress_blocks_done.store(rec.blocks_done, std::memory_order_relaxed);
}

// The library's markers for "none" are taken over without translation, so the values must be
// equal; the build fails if they drift apart.
static_assert(RECORD_NO_MISMATCH == DP_NO_MISMATCH);

static_assert(RECORD_NO_STAMP == DP_NO_STAMP);

void record_verified_block(DiskRecord &rec, uint64_t block, uint64_t us, int err, uint64_t mismatch_at,
                           uint64_t stamp_of)
{
    // The time and the progress are noted before the check for an earlier failure, so
    // verify_blocks_done counts every block read back and can reach blocks_total.
    rec.verify_latency.add(us);
    if (!rec.verify_slowest || us > rec.verify_slowest->us)
        rec.verify_slowest = SlowBlock{block, us};
    rec.verify_blocks_done += 1;
    rec.progress_verify_done.store(rec.verify_blocks_done);
    // A block that could not be written is failing already.
    if (failed_before(rec, block))
        return;
    // An error goes before a mismatch: what a failed read left in the buffer is not judged.
    if (err != 0) {
        rec.class_counts[CLASS_ERROR] += 1;
        rec.verify_unreadable += 1;
        failed_runs_add(rec.failures, block, err, true);
        surface_cells_mark(rec.surface_cells, block, CLASS_ERROR);
        rec.progress_failed_blocks.fetch_add(1, std::memory_order_relaxed);
    } else if (mismatch_at != RECORD_NO_MISMATCH) {
        // A later block's stamp here is the fake part's fault, not this
        // block's: judged once the read-back has ended. The random pattern
        // names the data of every block, each at the block it was found on.
        const bool random = rec.pattern == "random";
        if (!random && stamp_of != RECORD_NO_STAMP && stamp_of > block) {
            rec.wrap_evidence.emplace_back(stamp_of, block);
            // Until record_verify_finish() runs, this block is in verify_blocks_done but neither
            // verified nor a mismatch.
            return;
        }
        rec.class_counts[CLASS_MISMATCH] += 1;
        // Past the limit a mismatch is still counted but no longer listed. The offset is from the
        // disk's start: byte 100 of block 2 with 65536-byte blocks is 131172.
        if (rec.mismatches.size() < RECORD_MISMATCHES_MAX)
            rec.mismatches.push_back({block, record_block_offset(rec, block) + mismatch_at, RECORD_NO_WRAP,
                                      random && stamp_of != RECORD_NO_STAMP ? record_block_offset(rec, stamp_of)
                                                                            : RECORD_NO_DATA_OF});
        surface_cells_mark(rec.surface_cells, block, CLASS_MISMATCH);
        rec.progress_failed_blocks.fetch_add(1, std::memory_order_relaxed);
    } else {
        rec.verify_verified += 1;
    }
}

void record_note_wait(DiskRecord &rec, uint64_t block, uint64_t us)
{
    // Of two equal waits the first is kept.
    if (us >= NO_ANSWER_US && (!rec.longest_no_answer || us > rec.longest_no_answer->us))
        rec.longest_no_answer = SlowBlock{block, us};
}

// The slowest blocks sorted and the open cell's median: what a record
// needs before it is written out.
void close_figures(DiskRecord &rec)
{
    // Sorting ends the heap order that note_time() needs, so no block may be added to this record
    // afterwards; a checkpoint therefore closes its copy, not the running record.
    std::sort_heap(rec.slowest.begin(), rec.slowest.end(), faster);
    surface_cells_close(rec.surface_cells);
}

void record_finish(DiskRecord &rec, bool interrupted)
{
    const timespec now = clock_read(CLOCK_MONOTONIC);
    const double this_pass = seconds_between(rec.started_mono, now);
    rec.interrupted = interrupted;
    rec.finished = clock_read(CLOCK_REALTIME);
    rec.pass_ended_mono = now;
    // The earlier runs' seconds are added from their own fields instead of onto the old total, so
    // time is not counted twice after a resume.
    rec.pass_seconds = rec.pass_seconds_before + this_pass;
    rec.seconds = rec.seconds_before + this_pass;
    close_figures(rec);
}

DiskRecord record_checkpoint_copy(const DiskRecord &rec)
{
    // All the changes below are made to the copy; the worker goes on with its open heap and open
    // cell.
    DiskRecord copy = rec;
    const timespec now = clock_read(CLOCK_MONOTONIC);
    copy.finished = clock_read(CLOCK_REALTIME);
    copy.seconds = copy.seconds_before + seconds_between(copy.started_mono, now);
    // Set once this run's read-back has begun (a kept record's read-back
    // may have begun in an earlier run).
    if (copy.progress_verifying.load(std::memory_order_relaxed) != 0)
        copy.verify_seconds = copy.verify_seconds_before + seconds_between(copy.verify_started_mono, now);
    else
        copy.pass_seconds = copy.pass_seconds_before + seconds_between(copy.started_mono, now);
    close_figures(copy);
    copy.running = true;
    return copy;
}

const char *record_phase_name(RecordPhase phase, const std::string &test)
{
    switch (phase) {
    case RECORD_PHASE_STARTING:
        return "starting";
    case RECORD_PHASE_SELF_TEST:
        return "self-test";
    case RECORD_PHASE_PASS:
        // Any test but "read" has a pass that writes.
        return test == "read" ? "read" : "write";
    case RECORD_PHASE_READ_BACK:
        return "read-back";
    case RECORD_PHASE_NARROWING:
        return "narrowing";
    case RECORD_PHASE_OUTPUTS:
        return "outputs";
    }
    // Reached when the value is none of the enum's, which a number cast to RecordPhase can be.
    return "starting";
}

void record_verify_start(DiskRecord &rec)
{
    // record_finish() must have run before, as the pass's end and its seconds are taken from
    // there.
    rec.verify_ran = true;
    // From the pass's end, so that the run's seconds are its pass's and its
    // read-back's.
    rec.verify_started_mono = rec.pass_ended_mono;
    // This run's pass: the progress times this run only.
    rec.progress_pass_us.store(static_cast<uint64_t>((rec.pass_seconds - rec.pass_seconds_before) * 1e6));
    // Stored last, with release order: a thread that loads the 1 with acquire order also sees the
    // pass's microseconds stored above.
    rec.progress_verifying.store(1, std::memory_order_release);
}

void record_verify_finish(DiskRecord &rec, bool stopped)
{
    const timespec end = clock_read(CLOCK_MONOTONIC);
    rec.verify_seconds = rec.verify_seconds_before + seconds_between(rec.verify_started_mono, end);
    // This replaces the total of record_finish() with one measured from the run's start, so it
    // covers the pass and the read-back together.
    rec.seconds = rec.seconds_before + seconds_between(rec.started_mono, end);
    rec.finished = clock_read(CLOCK_REALTIME);
    rec.verify_interrupted = stopped;
    rec.interrupted = stopped;
    // The wrap is judged here because the smallest shift is known only after the last stamp. This
    // must run once per record: a second call would take the same blocks out of verify_verified
    // again.
    if (!rec.wrap_evidence.empty()) {
        rec.wrap = wrap_of(rec);
        mark_fake_part(rec);
    }
}

bool record_tested_lbas(const DiskRecord &rec, uint64_t *first_lba, uint64_t *last_lba)
{
    if (rec.blocks_done == 0)
        return false;
    // The last block may be short, so its full length could reach past the range. For a false
    // result neither output is written.
    const uint64_t end = std::min(rec.end_bytes, record_block_offset(rec, rec.first_block + rec.blocks_done));
    *first_lba = record_first_lba(rec);
    *last_lba = (end - 1) / record_sector_bytes(rec);
    return true;
}

bool record_verify_complete(const DiskRecord &rec)
{
    return rec.verify_ran && !rec.verify_interrupted && rec.verify_blocks_done == rec.blocks_total;
}

bool record_complete(const DiskRecord &rec)
{
    // A test that stopped by itself is caught by its block count, as interrupted need not be set
    // for it.
    return !rec.interrupted && rec.blocks_done == rec.blocks_total && (!rec.verify || record_verify_complete(rec));
}

double record_verify_bytes_per_second(const DiskRecord &rec)
{
    if (rec.verify_seconds <= 0)
        return 0;
    const uint64_t range_bytes = rec.end_bytes - record_block_offset(rec, rec.first_block);
    // A short last block counts as a full one in the product: 2 blocks of 65536 bytes over a range
    // of 100000 would give 131072, so the range is the limit.
    const uint64_t bytes = std::min(rec.verify_blocks_done * rec.block_bytes, range_bytes);
    return static_cast<double>(bytes) / rec.verify_seconds;
}

std::vector<RecordRun> record_runs(const DiskRecord &rec)
{
    std::vector<RecordRun> runs = rec.earlier_runs;
    RecordRun now;
    now.started = rec.run_started;
    now.finished = rec.finished;
    now.first_block = rec.run_first_block;
    // The record's totals span all runs, so this run's share is the total less what the earlier
    // runs did.
    now.blocks = rec.blocks_done - rec.blocks_done_before;
    now.seconds = std::max(0.0, rec.seconds - rec.seconds_before);
    now.pass_seconds = std::max(0.0, record_pass_seconds(rec) - rec.pass_seconds_before);
    now.verify_first_block = rec.first_block + rec.verify_blocks_before;
    // The smaller of the two is subtracted so that the unsigned difference cannot wrap when fewer
    // blocks are counted now than before.
    now.verify_blocks = rec.verify_blocks_done - std::min(rec.verify_blocks_before, rec.verify_blocks_done);
    runs.push_back(now);
    return runs;
}

const char *record_state(const DiskRecord &rec)
{
    if (rec.running)
        return rec.stopping ? "stopping" : "running";
    // The order decides when several apply: running goes before interrupted, and interrupted
    // before a stop reason.
    if (rec.interrupted)
        return "interrupted";
    if (!rec.stop_reason.empty())
        return "stopped";
    return "finished";
}

uint64_t record_failed_blocks(const DiskRecord &rec)
{
    uint64_t blocks = 0;
    for (const FailedRun &run : rec.failures)
        blocks += run.blocks;
    return blocks;
}

uint64_t record_failed_blocks_in(const DiskRecord &rec, bool read_back)
{
    uint64_t blocks = 0;
    for (const FailedRun &run : rec.failures)
        if (run.read_back == read_back)
            blocks += run.blocks;
    return blocks;
}

std::vector<SlowBlock> record_slowest_sorted(const DiskRecord &rec)
{
    // A full sort of a copy works both on the heap of a running record and on the sorted list of a
    // closed one, and leaves the record alone.
    std::vector<SlowBlock> sorted = rec.slowest;
    std::sort(sorted.begin(), sorted.end(),
              [](const SlowBlock &a, const SlowBlock &b) { return a.us > b.us; });
    return sorted;
}

// Without a read-back the whole time is the pass's; once one has started, seconds may include it
// and would make the pass look slower.
double record_pass_seconds(const DiskRecord &rec) { return rec.verify_ran ? rec.pass_seconds : rec.seconds; }

double record_bytes_per_second(const DiskRecord &rec)
{
    const double seconds = record_pass_seconds(rec);
    // Avoids a division by zero for a record that has measured no time yet.
    if (seconds <= 0)
        return 0;
    uint64_t bytes = rec.blocks_done * rec.block_bytes;
    const uint64_t range_bytes = rec.end_bytes - record_block_offset(rec, rec.first_block);
    bytes = std::min(bytes, range_bytes);
    return static_cast<double>(bytes) / seconds;
}

std::string record_iso8601(const timespec &t)
{
    // gmtime_r fills the caller's own struct, so threads do not share a buffer. Fractions of a
    // second are dropped.
    tm utc{};
    gmtime_r(&t.tv_sec, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}
