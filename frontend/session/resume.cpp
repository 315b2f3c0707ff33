// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/resume.h"

#include <algorithm>

#include "record/disk_identity.h"
#include "record/verdict.h"
#include "writers/report_trust.h"

namespace {

// The record keeps its slowest blocks as a min-heap while it runs.
bool faster(const SlowBlock &a, const SlowBlock &b) { return a.us > b.us; }

// The cell the kept run stopped in, open again with its blocks' times as
// their median: the cell's median then counts both runs' blocks.
void reopen_last_cell(SurfaceCells &cells, uint64_t next_block)
{
    if (next_block <= cells.first_block || cells.blocks_per_cell == 0)
        return;
    const uint64_t cell = (next_block - 1 - cells.first_block) / cells.blocks_per_cell;
    if (cell >= cells.cells.size() || cells.cells[cell].blocks_done == 0)
        return;
    cells.open_cell = static_cast<size_t>(cell);
    cells.open_times.clear();
    cells.open_times.add(cells.cells[cell].median_us, cells.cells[cell].blocks_done);
}

// The read-back's figures are those of blocks [first_block, first_block +
// verify_blocks_done), read back only once every block was written.
bool read_back_adds_up(const DiskRecord &kept)
{
    const uint64_t done = kept.verify_blocks_done;
    if (done == 0)
        return kept.verify_latency.count() == 0 && kept.mismatches.empty() && record_failed_blocks_in(kept, true) == 0;
    const uint64_t end = kept.first_block + done;
    for (const Mismatch &m : kept.mismatches)
        if (m.block < kept.first_block || m.block >= end)
            return false;
    for (const FailedRun &run : kept.failures)
        if (run.read_back && run.first_block + run.blocks > end)
            return false;
    const uint64_t found = kept.verify_verified + kept.verify_unreadable + kept.class_counts[CLASS_MISMATCH];
    return kept.verify_ran && kept.blocks_done == kept.blocks_total && done <= kept.blocks_total &&
           kept.verify_latency.count() == done && kept.verify_unreadable == record_failed_blocks_in(kept, true) &&
           kept.mismatches.size() <= kept.class_counts[CLASS_MISMATCH] && found <= done;
}

// The kept figures are those of blocks [first_block, first_block +
// blocks_done), and of the read-back's: a report edited or damaged
// otherwise would be merged into a record that counts blocks twice or not
// at all. A block that could not be read back is counted in class "error"
// as well as in its write-time class.
bool figures_add_up(const DiskRecord &kept)
{
    uint64_t classed = 0;
    for (int c = 0; c < BLOCK_CLASSES; ++c)
        if (c != CLASS_MISMATCH)
            classed += kept.class_counts[c];
    const uint64_t end = kept.first_block + kept.blocks_done;
    for (const FailedRun &run : kept.failures)
        if (run.first_block < kept.first_block || run.first_block + run.blocks > end)
            return false;
    if (!kept.verify && (kept.verify_blocks_done != 0 || kept.class_counts[CLASS_MISMATCH] != 0))
        return false;
    return classed == kept.blocks_done + kept.verify_unreadable && kept.latency.count() == kept.blocks_done &&
           record_failed_blocks(kept) == kept.class_counts[CLASS_ERROR] && kept.blocks_done <= kept.blocks_total &&
           read_back_adds_up(kept);
}

// Whether a kept test of --verify has its read-back still to do.
bool read_back_left(const DiskRecord &kept)
{
    return kept.verify && !record_verify_complete(kept);
}

}  // namespace

std::optional<ResumePoint> resume_point_check(ResumePoint point, const std::string &test, std::string *error)
{
    const std::string &path = point.path;
    if (point.kept.earlier_runs.empty()) {
        *error = path + ": written by a vardo that kept no block-time histogram; it cannot be resumed";
        return std::nullopt;
    }
    if (point.kept.test != test) {
        *error = path + ": a " + point.kept.test + " test, not a " + test + " test";
        return std::nullopt;
    }
    if (!figures_add_up(point.kept)) {
        *error = path + ": its figures do not add up (blocks done, classes, block times, failing blocks); "
                        "it cannot be resumed";
        return std::nullopt;
    }
    if (resume_nothing_left(point.kept)) {
        *error = path + ": every block of its range is done; nothing to resume";
        return std::nullopt;
    }
    return point;
}

bool resume_nothing_left(const DiskRecord &kept)
{
    return kept.blocks_done >= kept.blocks_total && !read_back_left(kept);
}

std::optional<ResumePoint> resume_point_load(const std::string &path, const std::string &test, std::string *error,
                                             const std::string &key_dir)
{
    ResumePoint point;
    point.path = path;
    VerdictResult verdict;
    if (!report_load_trusted(path, point.kept, verdict, error, key_dir))
        return std::nullopt;
    return resume_point_check(std::move(point), test, error);
}

std::string resume_verify_mismatch(const ResumePoint &point, bool verify)
{
    if (point.kept.verify && !verify)
        return point.path + ": its test asked for --verify; give --verify to go on with it";
    if (!point.kept.verify && verify)
        return point.path + ": its test did not ask for --verify; it goes on without it, or write the zeros "
                            "again with --verify";
    return "";
}

std::string resume_disk_mismatch(const ResumePoint &point, const RecordDevice &device, bool same_disk_said)
{
    const std::string mismatch = disk_identity_mismatch(point.kept.device, device, same_disk_said);
    if (mismatch.empty())
        return "";
    return point.path + " is of " + point.kept.device.path + ", not of " + device.path + ": " + mismatch;
}

void resume_record(DiskRecord &rec, ResumePoint point)
{
    DiskRecord &kept = point.kept;
    kept.resumed_from = point.path;
    // The new run's own head: the disk as it is named now.
    kept.device = rec.device;
    kept.block_bytes = rec.block_bytes;
    kept.end_bytes = rec.end_bytes;
    kept.running = false;
    kept.interrupted = false;
    kept.stop_reason.clear();
    kept.smart = SmartRecord{};
    // Narrowing follows the last run, over the failing blocks of every run.
    kept.narrow_limit = rec.narrow_limit;
    kept.narrowed.clear();
    kept.narrow_total = 0;
    kept.narrow_interrupted = false;
    kept.not_narrowed.clear();
    kept.no_answer_fails_us = rec.no_answer_fails_us;
    kept.no_answer_limit_given = rec.no_answer_limit_given;
    kept.max_rate_bytes_per_s = rec.max_rate_bytes_per_s;
    kept.blocks_done_before = kept.blocks_done;
    kept.seconds_before = kept.seconds;
    kept.pass_seconds_before = record_pass_seconds(kept);
    kept.verify_blocks_before = kept.verify_blocks_done;
    kept.verify_seconds_before = kept.verify_seconds;
    kept.verify_interrupted = false;
    kept.progress_blocks_done.store(kept.blocks_done);
    kept.progress_verify_done.store(kept.verify_blocks_done);
    kept.progress_failed_blocks.store(kept.class_counts[CLASS_ERROR] + kept.class_counts[CLASS_MISMATCH]);
    std::make_heap(kept.slowest.begin(), kept.slowest.end(), faster);
    reopen_last_cell(kept.surface_cells, kept.first_block + kept.blocks_done);
    rec = std::move(kept);
}
