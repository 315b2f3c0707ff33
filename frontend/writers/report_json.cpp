// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/temperature_json.h"
#include "writers/report_json.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "record/disk_identity.h"
#include "record/write_pattern.h"
#include "writers/report_seal.h"
#include "writers/surface_cells_json.h"
#include "base/errno_text.h"

namespace {

using nlohmann::ordered_json;

// The replace handler is what lets a drive's raw text through: with the library's default handler,
// dump() throws on bytes that are not valid UTF-8. An indent of -1 keeps everything on one line.
std::string dumped(const ordered_json &j)
{
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A default-constructed ordered_json is null, so an empty text is written as null; for the model
// and the stop reason the loader turns that null back into "".
ordered_json text_or_null(const std::string &text) { return text.empty() ? ordered_json() : ordered_json(text); }

// Only a missing value becomes null. An optional that holds 0 or an empty string is written as it
// is, unlike in text_or_null.
template <typename T>
ordered_json value_or_null(const std::optional<T> &value)
{
    return value ? ordered_json(*value) : ordered_json();
}

ordered_json device_json(const RecordDevice &dev)
{
    ordered_json j;
    j["path"] = dev.path;
    j["name"] = dev.name;
    j["model"] = text_or_null(dev.model);
    j["serial"] = value_or_null(dev.serial);
    j["wwn"] = value_or_null(dev.wwn);
    // Device number 0 counts as none and is written as null, which the loader accepts, leaving its
    // own rdev untouched.
    j["device_number"] = dev.rdev != 0 ? ordered_json(disk_device_number_text(dev.rdev)) : ordered_json();
    j["capacity_bytes"] = dev.capacity_bytes;
    j["logical_sector_bytes"] = dev.logical_sector_bytes;
    return j;
}

// Keyed by label rather than by position: the loader looks each label up and skips those a report
// does not have.
ordered_json classes_json(const DiskRecord &rec)
{
    ordered_json j = ordered_json::object();
    for (int c = 0; c < BLOCK_CLASSES; ++c)
        j[block_class_label(c)] = rec.class_counts[c];
    return j;
}

// For readers of the report only: percentiles of two runs cannot be combined, so load_histogram
// rebuilds the distribution from what buckets_json writes instead.
ordered_json latency_json(const LatencyHistogram &latency)
{
    ordered_json j;
    j["p50"] = latency.percentile(0.50);
    j["p90"] = latency.percentile(0.90);
    j["p99"] = latency.percentile(0.99);
    j["p999"] = latency.percentile(0.999);
    j["max"] = latency.max_us();
    return j;
}

// The histogram's buckets that hold blocks, [bucket, blocks], for a resumed
// test to merge its percentiles with; the sum and the maximum beside them.
ordered_json buckets_json(const LatencyHistogram &latency)
{
    // Made an array at once so that a histogram without blocks is written as [] and not null;
    // load_histogram refuses buckets that are not an array.
    ordered_json buckets = ordered_json::array();
    // The bucket's index goes with its count because empty buckets are left out: 12 blocks in
    // bucket 5 become [5,12]. The indexes mean something only while the bucket layout stays the
    // same, and the loader refuses any from BUCKETS up.
    for (int b = 0; b < LatencyHistogram::BUCKETS; ++b)
        if (latency.bucket_count(b) != 0)
            buckets.push_back({b, latency.bucket_count(b)});
    ordered_json j;
    j["sum_us"] = latency.sum_us();
    j["max_us"] = latency.max_us();
    j["buckets"] = std::move(buckets);
    return j;
}

// Each run's blocks and seconds in each phase: over the runs they add up
// to the report's blocks_done, pass_seconds, seconds and the verify
// object's blocks_done and seconds.
ordered_json runs_json(const DiskRecord &rec)
{
    ordered_json j = ordered_json::array();
    for (const RecordRun &run : record_runs(rec)) {
        ordered_json each = {{"started", record_iso8601(run.started)},
                             {"finished", record_iso8601(run.finished)},
                             {"first_block", run.first_block},
                             {"blocks", run.blocks},
                             {"seconds", run.seconds},
                             {"pass_seconds", run.pass_seconds}};
        // The loader takes read_back_blocks as the sign that read_back_first_block is there too,
        // so the two must be written together.
        if (rec.verify) {
            each["read_back_first_block"] = run.verify_first_block;
            each["read_back_blocks"] = run.verify_blocks;
            // The read-back's share is what the pass left of the run's time: 90 seconds with a
            // pass of 60.5 give 29.5. The maximum keeps the figure from going below zero where the
            // pass time is the larger one.
            each["read_back_seconds"] = std::max(0.0, run.seconds - run.pass_seconds);
        }
        j.push_back(std::move(each));
    }
    return j;
}

// No recorded wait gives null, which the loader reads as none. The block number is turned into a
// byte offset, which the loader divides by the block size again.
ordered_json wait_json(const DiskRecord &rec, const std::optional<SlowBlock> &wait)
{
    if (!wait)
        return ordered_json();
    return {{"offset", record_block_offset(rec, wait->block)},
            {"lba", record_block_lba(rec, wait->block)},
            {"us", wait->us}};
}

// A block the disk had not answered: where, how long, and whether what
// waited was the write cache's flush after it.
ordered_json in_flight_json(const DiskRecord &rec, const std::optional<InFlightBlock> &block)
{
    if (!block)
        return ordered_json();
    // The record keeps this wait in microseconds and the report gives it in seconds: 2500000
    // becomes 2.5.
    return {{"block", block->block},
            {"offset", record_block_offset(rec, block->block)},
            {"lba", record_block_lba(rec, block->block)},
            {"seconds", static_cast<double>(block->us) / 1e6},
            {"flush", block->flush}};
}

ordered_json slowest_json(const DiskRecord &rec)
{
    ordered_json j = ordered_json::array();
    // The time in flight is never written as less than the block's own time: us 900 with flight_us
    // 0 gives 900 for both. The loader assumes the same where a report has no flight_us.
    for (const SlowBlock &slow : record_slowest_sorted(rec))
        j.push_back({{"offset", record_block_offset(rec, slow.block)},
                     {"lba", record_block_lba(rec, slow.block)},
                     {"us", slow.us},
                     {"flight_us", std::max(slow.flight_us, slow.us)}});
    return j;
}

ordered_json snapshot_json(const std::optional<SmartSnapshot> &snap)
{
    if (!snap)
        return ordered_json();
    ordered_json j;
    j["protocol"] = text_or_null(snap->protocol);
    j["model"] = value_or_null(snap->model);
    j["serial"] = value_or_null(snap->serial);
    j["firmware"] = value_or_null(snap->firmware);
    j["power_on_hours"] = value_or_null(snap->power_on_hours);
    j["temperature_celsius"] = value_or_null(snap->temperature_celsius);
    // Three outcomes: "passed", "failed", or null when the snapshot holds no health result. The
    // outer test asks whether there is a value, the inner one reads it.
    j["health"] = snap->health_passed ? ordered_json(*snap->health_passed ? "passed" : "failed")
                                      : ordered_json();
    // Set to an object first so that a snapshot without counters has {} here and not null.
    j["counters"] = ordered_json::object();
    for (const auto &[key, value] : snap->counters)
        j["counters"][key] = value;
    return j;
}

ordered_json smart_json(const SmartRecord &smart)
{
    ordered_json j;
    j["available"] = smart.available;
    j["reason"] = smart.available ? ordered_json() : ordered_json(smart.reason);
    j["before"] = snapshot_json(smart.before);
    j["after"] = snapshot_json(smart.after);
    // Each key that smart_rose returns gets a two-element array, its pair's first value before its
    // second; with no such key the object stays {}.
    j["rose"] = ordered_json::object();
    for (const auto &[key, values] : smart_rose(smart))
        j["rose"][key] = {values.first, values.second};
    return j;
}

ordered_json self_test_json(const std::optional<SelfTestResult> &test)
{
    if (!test)
        return nullptr;
    ordered_json j;
    j["kind"] = selftest_kind_name(test->kind);
    j["result"] = selftest_outcome_name(test->outcome);
    j["status"] = test->status;
    // The test is on the presence of a value, so an error at LBA 0 is written as 0 and not
    // mistaken for no error address.
    j["first_error_lba"] = test->first_error_lba ? ordered_json(*test->first_error_lba) : ordered_json();
    j["seconds"] = test->seconds;
    j["drive_estimate_minutes"] =
        test->drive_estimate_minutes ? ordered_json(*test->drive_estimate_minutes) : ordered_json();
    return j;
}

// An empty list must come out as [] and not null: error_json uses null for a block that was not
// narrowed, and the loader marks a block as narrowed only when it finds an array.
ordered_json sector_runs_json(const std::vector<SectorRun> &runs)
{
    ordered_json j = ordered_json::array();
    for (const SectorRun &run : runs)
        j.push_back({{"lba", run.lba}, {"count", run.count}});
    return j;
}

// null unless a read test narrowed its failing blocks.
ordered_json narrowing_json(const DiskRecord &rec)
{
    if (rec.narrow_limit == 0)
        return nullptr;
    ordered_json j;
    // NARROW_ALL is a marker and not a count, so it is written as the word "all", which
    // load_narrowing maps back; any other limit stays a number.
    j["limit"] = rec.narrow_limit == NARROW_ALL ? ordered_json("all") : ordered_json(rec.narrow_limit);
    j["blocks_total"] = rec.narrow_total;
    j["blocks_done"] = rec.narrowed.size();
    // Counts sectors, not runs: a block with runs of 3 and 5 failing sectors adds 8.
    uint64_t sectors = 0;
    for (const NarrowedBlock &n : rec.narrowed)
        for (const SectorRun &run : n.sectors)
            sectors += run.count;
    j["failing_sectors"] = sectors;
    j["interrupted"] = rec.narrow_interrupted;
    j["not_narrowed"] = text_or_null(rec.not_narrowed);
    return j;
}

// The phase name of the test's own pass, as against its read-back: every test other than "read"
// counts as writing.
const char *pass_phase(const DiskRecord &rec) { return rec.test == "read" ? "read" : "write"; }

// One entry for one block of a failed run. The caller passes the error text in, so that a long run
// does not look it up again for each block.
ordered_json error_json(const DiskRecord &rec, uint64_t block, const FailedRun &run, const char *text)
{
    ordered_json j;
    j["kind"] = "io";
    j["phase"] = run.read_back ? "read_back" : pass_phase(rec);
    j["offset"] = record_block_offset(rec, block);
    j["lba"] = record_block_lba(rec, block);
    j["errno"] = run.err;
    j["error"] = text;
    // Only failures of the test's own pass have the "sectors" key: a list if the block was
    // narrowed, null if it was not. A read-back failure has no such key at all.
    if (!run.read_back) {
        const NarrowedBlock *narrowed = record_narrowed(rec, block);
        j["sectors"] = narrowed != nullptr ? sector_runs_json(narrowed->sectors) : ordered_json();
    }
    return j;
}

ordered_json mismatch_json(const DiskRecord &rec, const Mismatch &m)
{
    ordered_json j;
    j["kind"] = "mismatch";
    j["phase"] = "read_back";
    j["offset"] = record_block_offset(rec, m.block);
    j["lba"] = record_block_lba(rec, m.block);
    j["errno"] = 0;
    // The two markers are tested separately. Data that appears elsewhere decides the error text
    // first; otherwise a known source block does. With no wrap and data_of_bytes 4096, the text is
    // "read back another block's data" and data_of_offset is 4096.
    if (m.appears_at_bytes != RECORD_NO_WRAP) {
        j["error"] = "data written here appears at another offset";
        j["mismatch_offset"] = m.offset_bytes;
        j["appears_at_offset"] = m.appears_at_bytes;
    } else {
        j["error"] = m.data_of_bytes != RECORD_NO_DATA_OF ? "read back another block's data"
                                                          : "read back other data than was written";
        j["mismatch_offset"] = m.offset_bytes;
    }
    if (m.data_of_bytes != RECORD_NO_DATA_OF)
        j["data_of_offset"] = m.data_of_bytes;
    return j;
}

// Positions leave as byte offsets, which the loader divides by the block size to get block numbers
// again; fake_blocks is a count and stays one.
ordered_json wrap_json(const DiskRecord &rec)
{
    if (!rec.wrap)
        return ordered_json();
    ordered_json j;
    j["written_offset"] = record_block_offset(rec, rec.wrap->written_block);
    j["appears_at_offset"] = record_block_offset(rec, rec.wrap->appears_block);
    j["fake_from_offset"] = record_block_offset(rec, rec.wrap->fake_first_block);
    j["fake_blocks"] = rec.wrap->fake_blocks;
    return j;
}

// The read-back after a zero-fill; null when it was not asked for.
ordered_json verify_json(const DiskRecord &rec)
{
    if (!rec.verify)
        return ordered_json();
    ordered_json j;
    j["blocks_total"] = rec.blocks_total;
    j["blocks_done"] = rec.verify_blocks_done;
    // Says outright whether the read-back started. Where this key is absent the loader has to
    // infer it from the phase, the interruption and the blocks done.
    j["began"] = rec.verify_ran;
    j["verified"] = rec.verify_verified;
    // Taken from the class counter, not from the length of the mismatch list.
    j["mismatches"] = rec.class_counts[CLASS_MISMATCH];
    j["unreadable"] = rec.verify_unreadable;
    j["seconds"] = rec.verify_seconds;
    // Adding 0.5 before the cast, which cuts the fraction off, rounds to the nearest whole number:
    // 1000.6 becomes 1001.
    j["bytes_per_second"] = static_cast<uint64_t>(record_verify_bytes_per_second(rec) + 0.5);
    j["queue_depth"] = rec.verify_queue_depth;
    j["interrupted"] = rec.verify_interrupted;
    j["latency_us"] = latency_json(rec.verify_latency);
    j["latency_histogram"] = buckets_json(rec.verify_latency);
    j["wrap"] = wrap_json(rec);
    return j;
}

// The failed transfers and the mismatches, merged in disk order (a block is
// never in both).
bool write_errors(FILE *out, const DiskRecord &rec)
{
    bool first = true;
    // Puts the comma before every entry but the first, so the list needs no lookahead and ends
    // without a stray one. Each entry is turned to text and written at once, and false stops the
    // whole merge.
    auto put = [&](const ordered_json &entry) {
        if (!first && std::fputc(',', out) == EOF)
            return false;
        first = false;
        return std::fputs(dumped(entry).c_str(), out) != EOF;
    };
    // This cursor only moves forward, so both lists must already be in block order for the merged
    // output to be.
    auto mismatch = rec.mismatches.begin();
    for (const FailedRun &run : rec.failures) {
        // The text of one number does not change within the run.
        const std::string text = errno_text(run.err);
        // A run is stored once but written as one entry per block: first_block 10 with 3 blocks
        // gives entries for 10, 11 and 12.
        for (uint64_t b = run.first_block; b < run.first_block + run.blocks; ++b) {
            // Mismatches that lie before this block go out first. With failures at 10 to 12 and
            // mismatches at 4 and 15, the order is 4, 10, 11, 12, and the loop after the runs adds
            // 15.
            for (; mismatch != rec.mismatches.end() && mismatch->block < b; ++mismatch)
                if (!put(mismatch_json(rec, *mismatch)))
                    return false;
            if (!put(error_json(rec, b, run, text.c_str())))
                return false;
        }
    }
    // What lies beyond the last failed block, or the whole list when no transfer failed.
    for (; mismatch != rec.mismatches.end(); ++mismatch)
        if (!put(mismatch_json(rec, *mismatch)))
            return false;
    return true;
}

ordered_json io_json(const RecordIo &io)
{
    ordered_json j;
    j["queue_depth"] = io.queue_depth;
    j["queue_depth_auto"] = io.queue_auto;
    j["engine"] = io.engine;
    // Keys that would say nothing are left out: a refusal only with its errno, the probe only for
    // an automatic queue depth, the flush figures only with a write cache.
    if (io.io_uring_refused_errno != 0)
        j["io_uring_refused_errno"] = io.io_uring_refused_errno;
    if (io.queue_auto) {
        ordered_json probe = ordered_json::array();
        for (const ProbeStep &step : io.probe)
            probe.push_back({{"depth", step.depth}, {"mb_per_s", step.mb_per_s}});
        j["probe"] = probe;
    }
    j["write_cache"] = io.write_cache;
    if (io.write_cache) {
        j["flushes"] = io.flushes;
        j["flushes_failed"] = io.flushes_failed;
        j["flush_slowest_us"] = io.flush_slowest_us;
    }
    if (!io.io_class.empty()) {
        j["io_class"] = io.io_class;
        if (io.io_class_errno != 0)
            j["io_class_refused_errno"] = io.io_class_errno;
    }
    return j;
}

}  // namespace

ordered_json report_json_head(const DiskRecord &rec, const VerdictResult &verdict)
{
    ordered_json j;
    j["report_version"] = REPORT_VERSION;
    j["device"] = device_json(rec.device);
    j["test"] = rec.test;
    if (rec.test == "write-zeros") {
        j["pattern"] = rec.pattern;
        // The seed is text because many JSON readers hold numbers as doubles, which are exact only
        // up to 2^53. The loader requires it for "random" and does not look at it for other
        // patterns.
        j["pattern_seed"] = rec.pattern == "random" ? ordered_json(pattern_seed_text(rec.pattern_seed)) : ordered_json();
    }
    if (!rec.patrol_key.empty())
        j["patrol_key"] = rec.patrol_key;
    j["block_bytes"] = rec.block_bytes;
    // last_lba is inclusive: the loader adds 1 to find the range's end. The sector size stands
    // beside the LBAs because they count in that unit.
    j["range"] = {{"first_lba", record_first_lba(rec)},
                  {"last_lba", record_last_lba(rec)},
                  {"logical_sector_bytes", record_sector_bytes(rec)}};
    j["blocks_total"] = rec.blocks_total;
    j["blocks_done"] = rec.blocks_done;
    j["interrupted"] = rec.interrupted;
    j["state"] = record_state(rec);
    j["phase"] = record_phase_name(static_cast<RecordPhase>(rec.progress_phase.load()), rec.test);
    j["stop_reason"] = text_or_null(rec.stop_reason);
    j["started"] = record_iso8601(rec.started);
    j["finished"] = record_iso8601(rec.finished);
    j["seconds"] = rec.seconds;
    j["pass_seconds"] = record_pass_seconds(rec);
    j["runs"] = runs_json(rec);
    j["bytes_per_second"] = static_cast<uint64_t>(record_bytes_per_second(rec) + 0.5);
    j["io"] = io_json(rec.io);
    // Added here because the rate limit belongs to the record and not to RecordIo; it must come
    // after io_json's object has been assigned.
    if (rec.max_rate_bytes_per_s != 0)
        j["io"]["max_rate_bytes_per_second"] = rec.max_rate_bytes_per_s;
    if (rec.io.write_cache)
        j["blocks_written"] = rec.blocks_written;
    // A running test has this key even with nothing in flight, then as null; left_in_flight below
    // appears only when there is such a block.
    if (rec.running)
        j["in_flight"] = in_flight_json(rec, rec.in_flight);
    if (rec.left_in_flight)
        j["left_in_flight"] = in_flight_json(rec, rec.left_in_flight);
    j["classes"] = classes_json(rec);
    j["latency_us"] = latency_json(rec.latency);
    j["latency_histogram"] = buckets_json(rec.latency);
    j["slowest"] = slowest_json(rec);
    j["verify"] = verify_json(rec);
    j["longest_no_answer"] = wait_json(rec, rec.longest_no_answer);
    j["narrowing"] = narrowing_json(rec);
    j["smart"] = smart_json(rec.smart);
    // Must follow the assignment of "smart", which replaces the whole object and would drop a
    // self-test set before it.
    j["smart"]["self_test"] = self_test_json(rec.self_test);
    if (rec.temperature.watched)
        j["temperature"] = temperature_json(rec.temperature);
    j["verdict"] = verdict_name(verdict.verdict);
    j["reasons"] = verdict.reasons;
    return j;
}

namespace {

// The report without its closing brace: the seal may follow.
bool write_members(FILE *out, const DiskRecord &rec, const VerdictResult &verdict)
{
    // The head is an object with members, so its text ends in the brace removed next, and a comma
    // may follow directly.
    std::string head = dumped(report_json_head(rec, verdict));
    head.pop_back();  // the closing brace: the cells and the errors follow
    // The && chain is both the output order and the error check: the first failed write skips the
    // rest. The commas around the surface cells are written here, so surface_cells_write must add
    // none at its ends.
    return std::fputs(head.c_str(), out) != EOF && std::fputc(',', out) != EOF &&
           surface_cells_write(out, rec.surface_cells) && std::fputs(",\"errors\":[", out) != EOF &&
           write_errors(out, rec) && std::fputs("]", out) != EOF;
}

}  // namespace

// True means that the stream took every byte; what is still buffered can fail later, when the
// caller flushes or closes it.
bool report_json_write(FILE *out, const DiskRecord &rec, const VerdictResult &verdict)
{
    return write_members(out, rec, verdict) && std::fputc('}', out) != EOF;
}

bool report_json_write_sealed(FILE *out, const DiskRecord &rec, const VerdictResult &verdict, const SealKey *seal)
{
    if (seal == nullptr)
        return report_json_write(out, rec, verdict);
    // The callback writes to the stream it is handed, not to out, and leaves the object open so
    // that the seal can still be added as a member.
    return seal_write_object(out, *seal, [&](FILE *members) { return write_members(members, rec, verdict); });
}

std::string report_json_text(const DiskRecord &rec, const VerdictResult &verdict)
{
    char *buf = nullptr;
    size_t size = 0;
    // The stream allocates and grows buf itself; the caller owns that memory and has to free it.
    FILE *out = open_memstream(&buf, &size);
    if (out == nullptr)
        return "";
    report_json_write(out, rec, verdict);
    // buf and size are only sure to be current after a flush or close, so the stream is closed
    // before the text is copied, and the buffer is freed after that.
    std::fclose(out);
    std::string text(buf, size);
    std::free(buf);
    return text;
}
