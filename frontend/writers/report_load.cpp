// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/report_load.h"
#include "record/write_pattern.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/errno_text.h"
#include "record/disk_identity.h"
#include "record/write_pattern.h"
#include "writers/report_details.h"
#include "writers/report_json.h"
#include "writers/surface_cells_json.h"

namespace {

using nlohmann::json;

constexpr uint64_t SECTOR_BYTES = 512;

// What a report holds besides its error list is small: at most
// SURFACE_CELLS_MAX cells of five values, RECORD_SLOWEST slow blocks, the
// reasons, the device and SMART. Bounds far above that, so that a crafted
// file cannot make the picture's memory grow with it.
constexpr size_t KEPT_VALUES_MAX = 1u << 20;
constexpr size_t ENTRY_VALUES_MAX = 64;     // in one entry of "errors", its sectors aside
// In the sectors of one entry: a block of 128 sectors has at most 64 runs
// of failing ones, each an object of two keys and two values.
constexpr size_t SECTOR_VALUES_MAX = 64 * 5 + 2;
// The entries whose failing sectors are kept (a block's are at most 64 runs).
constexpr size_t NARROWED_ENTRIES_KEPT = 1u << 16;
constexpr size_t TOKEN_BYTES_MAX = 1u << 20;  // one string or number
constexpr int DEPTH_MAX = 32;
// Failing transfers kept from the error list for the record (the picture
// does not need them): the first million, 16 bytes each.
constexpr size_t FAILED_ENTRIES_KEPT = 1u << 20;

struct FailedEntry {
    uint64_t offset;
    int err;
    bool read_back;  // found by the read-back after a zero-fill
    bool narrowed = false;  // read again sector by sector: its failing sectors
    std::vector<SectorRun> sectors;
};

// Why a report was not read to its end.
struct Refusal {
    std::string reason;
};

// The report's bytes from a stream, cut off where one string or number
// grows longer than TOKEN_BYTES_MAX (the parser holds a token whole before
// it is handed on): the parser then sees the input end there.
class BoundedSource {
public:
    explicit BoundedSource(FILE *in, const ByteObserver *observe = nullptr) : in_(in), observe_(observe) {}

    int peek()
    {
        if (pos_ == len_ && !eof_) {
            len_ = std::fread(buffer_, 1, sizeof buffer_, in_);
            pos_ = 0;
            eof_ = len_ == 0;
            read_error_ = eof_ && std::ferror(in_);
            if (observe_ != nullptr && *observe_ && len_ != 0)
                (*observe_)(buffer_, len_);
        }
        return pos_ < len_ && !too_long_ ? static_cast<unsigned char>(buffer_[pos_]) : EOF;
    }
    void advance()
    {
        count(buffer_[pos_]);
        ++pos_;
    }
    bool too_long() const { return too_long_; }
    // The rest of the stream to the observer, after the parser's end.
    void drain()
    {
        while (!eof_) {
            pos_ = len_;
            peek();
        }
    }
    bool read_error() const { return read_error_; }

private:
    void count(char c)
    {
        if (in_string_) {
            if (escape_)
                escape_ = false;
            else if (c == '\\')
                escape_ = true;
            else if (c == '"')
                in_string_ = false;
            run_ = in_string_ ? run_ + 1 : 0;
        } else if (c == '"') {
            in_string_ = true;
            run_ = 0;
        } else if (std::strchr(" \t\r\n{}[],:", c) != nullptr) {
            run_ = 0;
        } else {
            ++run_;
        }
        too_long_ = too_long_ || run_ > TOKEN_BYTES_MAX;
    }

    FILE *in_;
    const ByteObserver *observe_;
    char buffer_[65536];
    size_t pos_ = 0, len_ = 0;
    bool eof_ = false, read_error_ = false, too_long_ = false;
    bool in_string_ = false, escape_ = false;
    size_t run_ = 0;
};

// The source as the input iterators the parser reads.
class SourceIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = char;

    explicit SourceIterator(BoundedSource *source = nullptr) : source_(source) {}
    char operator*() const { return static_cast<char>(source_->peek()); }
    SourceIterator &operator++()
    {
        source_->advance();
        return *this;
    }
    SourceIterator operator++(int)
    {
        SourceIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const SourceIterator &other) const { return at_end() == other.at_end(); }
    bool operator!=(const SourceIterator &other) const { return !(*this == other); }

private:
    bool at_end() const { return source_ == nullptr || source_->peek() == EOF; }
    BoundedSource *source_;
};

// Keeps the report but its error list out of memory: the picture needs
// only the cells and the counts, and the list may be millions long. Each
// entry is checked and dropped as soon as it is whole, a failing transfer's
// offset and errno kept (at most FAILED_ENTRIES_KEPT); everything else kept
// counts against the bounds.
class KeepAllButErrors {
public:
    KeepAllButErrors(std::vector<FailedEntry> *failed, std::vector<Mismatch> *mismatches)
        : failed_(failed), mismatches_(mismatches)
    {
    }

    bool operator()(int depth, json::parse_event_t event, json &parsed)
    {
        if (depth > DEPTH_MAX)
            throw Refusal{"nested deeper than a report is"};
        if (depth == 1 && event == json::parse_event_t::key)
            in_errors_ = parsed == "errors";
        if (in_errors_ && depth >= 2)
            return entry(depth, event, parsed);
        if (++kept_ > KEPT_VALUES_MAX)
            throw Refusal{"more values than a report holds"};
        return true;
    }

private:
    bool entry(int depth, json::parse_event_t event, const json &parsed)
    {
        // Depth 3 holds the entry's keys and values; below its "sectors", the
        // runs of failing sectors.
        if (depth == 3 && event == json::parse_event_t::key)
            in_sectors_ = parsed == "sectors";
        if (depth > 3 && in_sectors_) {
            if (++sector_values_ > SECTOR_VALUES_MAX)
                throw Refusal{"an entry of \"errors\" is not an error"};
            return true;
        }
        if (depth > 2 || event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
            if (++entry_values_ > ENTRY_VALUES_MAX)
                throw Refusal{"an entry of \"errors\" is not an error"};
            return true;
        }
        entry_values_ = 0;
        sector_values_ = 0;
        in_sectors_ = false;
        keep_failed(parsed);
        return false;
    }

    // One whole entry: an object with its offset, else no report.
    void keep_failed(const json &entry)
    {
        const auto offset = entry.is_object() ? entry.find("offset") : entry.end();
        if (!entry.is_object() || offset == entry.end())
            throw Refusal{"an entry of \"errors\" has no \"offset\""};
        if (!offset->is_number_unsigned())
            throw Refusal{"an entry of \"errors\" has an \"offset\" that is not a count"};
        const auto kind = entry.find("kind");
        if (kind != entry.end() && !kind->is_string())
            throw Refusal{"an entry of \"errors\" has a \"kind\" that is not a string"};
        // A verify pass's mismatch is not a failed transfer.
        if (kind != entry.end() && kind->get_ref<const std::string &>() == "mismatch")
            return keep_mismatch(entry, offset->get<uint64_t>());
        if (kind != entry.end() && kind->get_ref<const std::string &>() != "io")
            return;
        const auto err = entry.find("errno");
        const int errno_value =
            err != entry.end() && err->is_number_integer() && err->get<int64_t>() >= 0 && err->get<int64_t>() <= 4095
                ? static_cast<int>(err->get<int64_t>())
                : 0;
        const auto phase = entry.find("phase");
        const bool read_back = phase != entry.end() && phase->is_string() && *phase == "read_back";
        if (failed_->size() >= FAILED_ENTRIES_KEPT)
            return;
        failed_->push_back({offset->get<uint64_t>(), errno_value, read_back, false, {}});
        const auto sectors = entry.find("sectors");
        if (sectors != entry.end() && sectors->is_array() && narrowed_kept_ < NARROWED_ENTRIES_KEPT) {
            narrowed_kept_ += 1;
            failed_->back().narrowed = true;
            failed_->back().sectors = sector_runs(*sectors);
        }
    }

    // Its first wrong byte and, on a wrapping disk, where its data appeared;
    // the offsets are bytes from the disk's start.
    void keep_mismatch(const json &entry, uint64_t offset)
    {
        const auto first_wrong = entry.find("mismatch_offset");
        const auto appears = entry.find("appears_at_offset");
        const auto data_of = entry.find("data_of_offset");
        if ((first_wrong != entry.end() && !first_wrong->is_number_unsigned()) ||
            (appears != entry.end() && !appears->is_number_unsigned()) ||
            (data_of != entry.end() && !data_of->is_number_unsigned()))
            throw Refusal{"a mismatch of \"errors\" has an offset that is not a count"};
        if (mismatches_->size() >= RECORD_MISMATCHES_MAX)
            return;
        // The block number is worked out once the block size is known.
        mismatches_->push_back({offset, first_wrong != entry.end() ? first_wrong->get<uint64_t>() : offset,
                                appears != entry.end() ? appears->get<uint64_t>() : RECORD_NO_WRAP,
                                data_of != entry.end() ? data_of->get<uint64_t>() : RECORD_NO_DATA_OF});
    }

    static std::vector<SectorRun> sector_runs(const json &list)
    {
        std::vector<SectorRun> runs;
        for (const json &run : list) {
            const auto lba = run.is_object() ? run.find("lba") : run.end();
            const auto count = run.is_object() ? run.find("count") : run.end();
            if (lba == run.end() || count == run.end() || !lba->is_number_unsigned() ||
                !count->is_number_unsigned() || count->get<uint64_t>() == 0)
                throw Refusal{"an entry of \"errors\" has a sector run that is not {lba, count}"};
            runs.push_back({lba->get<uint64_t>(), count->get<uint64_t>()});
        }
        return runs;
    }

    std::vector<FailedEntry> *failed_;
    std::vector<Mismatch> *mismatches_;
    size_t narrowed_kept_ = 0;
    size_t sector_values_ = 0;
    bool in_sectors_ = false;
    bool in_errors_ = false;
    size_t kept_ = 0;
    size_t entry_values_ = 0;
};

// Reads typed values out of the report, keeping the first thing that was
// missing or of another type.
class Fields {
public:
    explicit Fields(std::string *error) : error_(error) {}

    const json *at(const json &object, const char *key)
    {
        if (!object.is_object() || !object.contains(key)) {
            fail(std::string("no \"") + key + "\"");
            return nullptr;
        }
        return &object.at(key);
    }
    uint64_t count(const json &object, const char *key)
    {
        const json *j = at(object, key);
        if (j == nullptr || !j->is_number_unsigned())
            return fail(std::string("\"") + key + "\" is not a count"), 0;
        return j->get<uint64_t>();
    }
    // A time of the test: never negative, and no longer than a disk can be
    // tested (a thousand years bounds every figure drawn from it).
    double seconds(const json &object, const char *key)
    {
        constexpr double longest = 1000.0 * 366 * 24 * 3600;
        const json *j = at(object, key);
        if (j == nullptr || !j->is_number())
            return fail(std::string("\"") + key + "\" is not a number"), 0;
        const double value = j->get<double>();
        if (!(value >= 0 && value <= longest))
            return fail(std::string("\"") + key + "\" is not a time a test took"), 0;
        return value;
    }
    bool boolean(const json &object, const char *key)
    {
        const json *j = at(object, key);
        if (j == nullptr || !j->is_boolean())
            return fail(std::string("\"") + key + "\" is not true or false"), false;
        return j->get<bool>();
    }
    std::string text(const json &object, const char *key)
    {
        const json *j = at(object, key);
        if (j == nullptr || !j->is_string())
            return fail(std::string("\"") + key + "\" is not a string"), "";
        return j->get<std::string>();
    }
    std::optional<std::string> text_or_null(const json &object, const char *key)
    {
        const json *j = at(object, key);
        if (j != nullptr && j->is_null())
            return std::nullopt;
        return text(object, key);
    }
    timespec utc_time(const json &object, const char *key)
    {
        const std::string iso = text(object, key);
        tm utc{};
        const char *end = strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
        if (ok() && (end == nullptr || *end != '\0'))
            fail(std::string("\"") + key + "\" is not a UTC time");
        return {timegm(&utc), 0};
    }
    void fail(const std::string &reason)
    {
        if (error_->empty())
            *error_ = reason;
    }
    bool ok() const { return error_->empty(); }

private:
    std::string *error_;
};

void load_device(Fields &f, const json &report, RecordDevice &dev)
{
    const json *device = f.at(report, "device");
    if (device == nullptr)
        return;
    dev.path = f.text(*device, "path");
    dev.name = f.text(*device, "name");
    dev.model = f.text_or_null(*device, "model").value_or("");
    dev.serial = f.text_or_null(*device, "serial");
    dev.capacity_bytes = f.count(*device, "capacity_bytes");
    dev.logical_sector_bytes = static_cast<uint32_t>(f.count(*device, "logical_sector_bytes"));
    if (device->contains("wwn"))
        dev.wwn = f.text_or_null(*device, "wwn");
    if (device->contains("device_number")) {
        const std::optional<std::string> number = f.text_or_null(*device, "device_number");
        if (number && !disk_device_number_parse(*number, &dev.rdev))
            f.fail("\"device_number\" is not MAJOR:MINOR");
    }
}

void load_range(Fields &f, const json &report, DiskRecord &rec)
{
    rec.block_bytes = f.count(report, "block_bytes");
    const json *range = f.at(report, "range");
    if (range == nullptr || rec.block_bytes == 0)
        return f.fail("no range or no block size");
    rec.blocks_total = f.count(report, "blocks_total");
    // LBAs count the device's logical sectors.
    const uint64_t sector = range->contains("logical_sector_bytes") ? f.count(*range, "logical_sector_bytes")
                                                                     : SECTOR_BYTES;
    if (sector == 0 || (sector & (sector - 1)) != 0 || sector > rec.block_bytes)
        return f.fail("a logical sector size that is no power of two up to the block size");
    // A range past any disk's bytes ends at the last byte there can be.
    auto bytes_of = [sector](uint64_t lba) {
        uint64_t bytes = 0;
        return __builtin_mul_overflow(lba, sector, &bytes) ? UINT64_MAX : bytes;
    };
    const uint64_t last_lba = f.count(*range, "last_lba");
    const uint64_t end_byte = last_lba == UINT64_MAX ? UINT64_MAX : bytes_of(last_lba + 1);
    rec.first_block = bytes_of(f.count(*range, "first_lba")) / rec.block_bytes;
    rec.end_bytes = rec.blocks_total == 0 ? rec.first_block * rec.block_bytes : end_byte;
}

void load_figures(Fields &f, const json &report, DiskRecord &rec)
{
    rec.blocks_done = f.count(report, "blocks_done");
    rec.interrupted = f.boolean(report, "interrupted");
    rec.started = f.utc_time(report, "started");
    rec.finished = f.utc_time(report, "finished");
    rec.seconds = f.seconds(report, "seconds");
    // Before version 2 the time was the test's own pass only.
    rec.pass_seconds = report.contains("pass_seconds") ? f.seconds(report, "pass_seconds") : rec.seconds;
    const json *classes = f.at(report, "classes");
    for (int c = 0; classes != nullptr && c < BLOCK_CLASSES; ++c)
        if (classes->contains(block_class_label(c)))  // "mismatch" only where a verify pass counts it
            rec.class_counts[c] = f.count(*classes, block_class_label(c));
    const json *slowest = f.at(report, "slowest");
    for (size_t i = 0; slowest != nullptr && slowest->is_array() && i < slowest->size(); ++i) {
        const json &slow = (*slowest)[i];
        const uint64_t us = f.count(slow, "us");
        // Older reports have no flight time: one block was in flight at a time.
        const uint64_t flight_us = slow.is_object() && slow.contains("flight_us") ? f.count(slow, "flight_us") : us;
        rec.slowest.push_back({f.count(slow, "offset") / rec.block_bytes, us, flight_us});
    }
}

// A histogram kept as its buckets, [bucket, blocks], with the sum and the
// maximum beside them.
void load_histogram(Fields &f, const json &histogram, LatencyHistogram &latency)
{
    const json *buckets = f.at(histogram, "buckets");
    if (buckets == nullptr || !buckets->is_array())
        return f.fail("\"latency_histogram\" holds no buckets");
    const uint64_t sum_us = f.count(histogram, "sum_us");
    const uint64_t max_us = f.count(histogram, "max_us");
    for (const json &entry : *buckets) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_unsigned() || !entry[1].is_number_unsigned() ||
            entry[0].get<uint64_t>() >= static_cast<uint64_t>(LatencyHistogram::BUCKETS))
            return f.fail("\"latency_histogram\" holds a bucket that is not [bucket, blocks]");
        // The sum and the maximum go with the first bucket; they add up the same.
        const bool first = &entry == &(*buckets)[0];
        latency.add_bucket(static_cast<int>(entry[0].get<uint64_t>()), entry[1].get<uint64_t>(), first ? sum_us : 0,
                           first ? max_us : 0);
    }
}

// Whether the read-back had begun, as the report says; a report written
// before it said so: not in a phase before the read-back, and not stopped
// before its first block.
bool read_back_began(Fields &f, const json &report, const json &verify, const DiskRecord &rec)
{
    if (verify.contains("began"))
        return f.boolean(verify, "began");
    const auto phase = report.find("phase");
    if (phase != report.end() && phase->is_string())
        for (const char *before : {"starting", "self-test", "read", "write"})
            if (*phase == before)
                return false;
    return !(rec.verify_interrupted && rec.verify_blocks_done == 0);
}

// What a write test wrote; a report written before the patterns: zeros.
void load_pattern(Fields &f, const json &report, DiskRecord &rec)
{
    const auto pattern = report.find("pattern");
    if (pattern == report.end())
        return;
    const std::optional<WritePattern> known =
        pattern->is_string() ? write_pattern_of(pattern->get<std::string>()) : std::nullopt;
    if (!known)
        return f.fail("\"pattern\" is not \"zeros\" or \"random\"");
    rec.pattern = write_pattern_name(*known);
    if (*known != WritePattern::random)
        return;
    const auto seed = report.find("pattern_seed");
    const std::optional<uint64_t> parsed =
        seed != report.end() && seed->is_string() ? pattern_seed_parse(seed->get<std::string>()) : std::nullopt;
    if (!parsed)
        return f.fail("\"pattern_seed\" is not 16 hexadecimal digits");
    rec.pattern_seed = *parsed;
}

// The read-back's figures, as far as the picture shows them.
void load_verify(Fields &f, const json &report, DiskRecord &rec)
{
    auto it = report.find("verify");
    if (it == report.end() || it->is_null())
        return;
    const json &verify = *it;
    rec.verify = true;
    rec.verify_blocks_done = f.count(verify, "blocks_done");
    rec.verify_verified = f.count(verify, "verified");
    rec.verify_unreadable = f.count(verify, "unreadable");
    rec.verify_seconds = f.seconds(verify, "seconds");
    rec.verify_interrupted = f.boolean(verify, "interrupted");
    rec.verify_ran = read_back_began(f, report, verify, rec);
    if (verify.contains("latency_histogram"))
        load_histogram(f, *f.at(verify, "latency_histogram"), rec.verify_latency);
    const json *wrap = f.at(verify, "wrap");
    if (wrap != nullptr && wrap->is_object() && rec.block_bytes != 0)
        rec.wrap = WrapFinding{f.count(*wrap, "written_offset") / rec.block_bytes,
                               f.count(*wrap, "appears_at_offset") / rec.block_bytes,
                               f.count(*wrap, "fake_from_offset") / rec.block_bytes, f.count(*wrap, "fake_blocks")};
}

// The entries were checked as they were read; the failing ones become runs.
void load_errors(Fields &f, const json &report, const std::vector<FailedEntry> &failed,
                 std::vector<Mismatch> mismatches, DiskRecord &rec)
{
    const json *errors = f.at(report, "errors");
    if (errors != nullptr && !errors->is_array())
        return f.fail("\"errors\" is not a list");
    // In block order, so that each entry extends the last run or starts one
    // after it: a list in any other order would cost a shift per entry.
    std::vector<const FailedEntry *> in_order;
    in_order.reserve(failed.size());
    for (const FailedEntry &entry : failed)
        in_order.push_back(&entry);
    std::stable_sort(in_order.begin(), in_order.end(),
                     [](const FailedEntry *a, const FailedEntry *b) { return a->offset < b->offset; });
    for (const FailedEntry *each : in_order) {
        const FailedEntry &entry = *each;
        const uint64_t block = entry.offset / rec.block_bytes;
        failed_runs_add(rec.failures, block, entry.err, entry.read_back);
        if (entry.narrowed)
            rec.narrowed.push_back({block, entry.sectors, entry.sectors.empty() ? 0 : entry.err});
    }
    std::sort(rec.narrowed.begin(), rec.narrowed.end(),
              [](const NarrowedBlock &a, const NarrowedBlock &b) { return a.block < b.block; });
    // Kept with their offsets as block numbers; in block order, once each.
    for (Mismatch &m : mismatches)
        m.block /= rec.block_bytes;
    std::stable_sort(mismatches.begin(), mismatches.end(),
                     [](const Mismatch &a, const Mismatch &b) { return a.block < b.block; });
    mismatches.erase(std::unique(mismatches.begin(), mismatches.end(),
                                 [](const Mismatch &a, const Mismatch &b) { return a.block == b.block; }),
                     mismatches.end());
    rec.mismatches = std::move(mismatches);
}

// What the narrowing says it did: its limit, the failing blocks it was to
// read sector by sector, whether it was stopped. The sectors it found are
// in the entries.
void load_narrowing(Fields &f, const json &report, DiskRecord &rec)
{
    const auto it = report.find("narrowing");
    if (it == report.end() || it->is_null())
        return;
    const json *limit = f.at(*it, "limit");
    if (limit != nullptr && limit->is_string() && *limit == "all")
        rec.narrow_limit = NARROW_ALL;
    else
        rec.narrow_limit = f.count(*it, "limit");
    rec.narrow_total = f.count(*it, "blocks_total");
    rec.narrow_interrupted = f.boolean(*it, "interrupted");
}

void load_verdict(Fields &f, const json &report, VerdictResult &verdict)
{
    const std::string name = f.text(report, "verdict");
    bool known = false;
    for (const Verdict v : {Verdict::healthy, Verdict::weak, Verdict::failing, Verdict::interrupted})
        if (name == verdict_name(v)) {
            verdict.verdict = v;
            known = true;
        }
    if (f.ok() && !known)
        f.fail("\"verdict\" is not a verdict");
    const json *reasons = f.at(report, "reasons");
    verdict.reasons.clear();
    for (size_t i = 0; reasons != nullptr && reasons->is_array() && i < reasons->size(); ++i) {
        if (!(*reasons)[i].is_string())
            return f.fail("\"reasons\" holds other things than sentences");
        verdict.reasons.push_back((*reasons)[i].get<std::string>());
    }
}

// The report from a stream, parsed with its error list left out.
bool parse_report(FILE *in, json *report, std::vector<FailedEntry> *failed, std::vector<Mismatch> *mismatches,
                  std::string *error, const ByteObserver *observe)
{
    BoundedSource source(in, observe);
    try {
        *report = json::parse(SourceIterator(&source), SourceIterator(), KeepAllButErrors(failed, mismatches));
        source.drain();
        return true;
    } catch (const Refusal &refusal) {
        *error = "not a vardo report: " + refusal.reason;
    } catch (const json::exception &e) {
        if (source.read_error())
            *error = "cannot be read: " + errno_text(errno);
        else if (source.too_long())
            *error = "not a vardo report: a string or number of over " + std::to_string(TOKEN_BYTES_MAX) + " bytes";
        else
            *error = std::string("not JSON: ") + e.what();
    }
    return false;
}

// A run's seconds in each phase and the blocks it read back, where the
// report keeps them.
void load_run_phases(Fields &f, const json &run, RecordRun &kept)
{
    if (run.contains("seconds"))
        kept.seconds = f.seconds(run, "seconds");
    if (run.contains("pass_seconds"))
        kept.pass_seconds = f.seconds(run, "pass_seconds");
    if (run.contains("read_back_blocks")) {
        kept.verify_first_block = f.count(run, "read_back_first_block");
        kept.verify_blocks = f.count(run, "read_back_blocks");
    }
}

// What a report of version 2 adds: the state, the runs, the histogram's
// buckets, the longest wait.
void load_long_run(Fields &f, const json &report, DiskRecord &rec)
{
    const std::string state = f.text(report, "state");
    // A process that died while it stopped left its last checkpoint.
    rec.running = state == "running" || state == "stopping";
    if (f.ok() && !rec.running && state != "finished" && state != "stopped" && state != "interrupted")
        f.fail("\"state\" is not a state");
    rec.stop_reason = f.text_or_null(report, "stop_reason").value_or("");
    const json *runs = f.at(report, "runs");
    for (size_t i = 0; runs != nullptr && runs->is_array() && i < runs->size(); ++i) {
        const json &run = (*runs)[i];
        RecordRun kept;
        kept.started = f.utc_time(run, "started");
        kept.finished = f.utc_time(run, "finished");
        kept.first_block = f.count(run, "first_block");
        kept.blocks = f.count(run, "blocks");
        load_run_phases(f, run, kept);
        rec.earlier_runs.push_back(kept);
    }
    // A report written before the runs kept their times: one run's are the
    // report's own.
    if (rec.earlier_runs.size() == 1 && runs != nullptr && runs->is_array() && !(*runs)[0].contains("seconds")) {
        rec.earlier_runs[0].seconds = rec.seconds;
        rec.earlier_runs[0].pass_seconds = record_pass_seconds(rec);
        rec.earlier_runs[0].verify_first_block = rec.first_block;
        rec.earlier_runs[0].verify_blocks = rec.verify_blocks_done;
    }
    if (runs != nullptr && (!runs->is_array() || runs->empty()))
        f.fail("\"runs\" is not a list of runs");
    const json *histogram = f.at(report, "latency_histogram");
    if (histogram == nullptr)
        return;
    load_histogram(f, *histogram, rec.latency);
    const json *wait = f.at(report, "longest_no_answer");
    if (wait != nullptr && !wait->is_null())
        rec.longest_no_answer = SlowBlock{f.count(*wait, "offset") / rec.block_bytes, f.count(*wait, "us")};
}


bool load_report(FILE *in, DiskRecord &rec, VerdictResult &verdict, std::string *error,
                 const ByteObserver *observe = nullptr, ReportDetails *details = nullptr)
{
    error->clear();
    json report;
    std::vector<FailedEntry> failed;
    std::vector<Mismatch> mismatches;
    if (!parse_report(in, &report, &failed, &mismatches, error, observe))
        return false;
    const bool known_version = report.is_object() && report.contains("report_version") &&
                               report["report_version"].is_number_unsigned() &&
                               report["report_version"].get<uint64_t>() >= REPORT_VERSION_OLDEST_READ &&
                               report["report_version"].get<uint64_t>() <= REPORT_VERSION;
    if (!known_version) {
        *error = "not a vardo report of report_version " + std::to_string(REPORT_VERSION_OLDEST_READ) + " to " +
                 std::to_string(REPORT_VERSION);
        return false;
    }
    Fields f(error);
    try {
        load_device(f, report, rec.device);
        rec.test = f.text(report, "test");
        load_pattern(f, report, rec);
        load_range(f, report, rec);
        // Every step below divides by the block size.
        if (f.ok())
            load_figures(f, report, rec);
        if (f.ok())
            load_verify(f, report, rec);
        if (f.ok())
            load_errors(f, report, failed, std::move(mismatches), rec);
        if (f.ok())
            load_narrowing(f, report, rec);
        load_verdict(f, report, verdict);
        // Reports of version 2 written before these keys came lack them.
        if (report.contains("state"))
            load_long_run(f, report, rec);
    } catch (const json::exception &e) {
        f.fail(e.what());
    }
    if (!f.ok())
        return false;
    if (details != nullptr)
        report_details_read(report, details);
    return surface_cells_from_json(report, rec.first_block, rec.blocks_total, rec.surface_cells, error);
}

}  // namespace

bool report_load_text(const std::string &text, DiskRecord &rec, VerdictResult &verdict, std::string *error)
{
    // fmemopen refuses an empty buffer; one NUL byte is no JSON either.
    std::string bytes = text.empty() ? std::string(1, '\0') : text;
    std::unique_ptr<FILE, FileCloser> in(fmemopen(bytes.data(), bytes.size(), "rb"));
    if (!in) {
        *error = "cannot be read: " + errno_text(errno);
        return false;
    }
    return load_report(in.get(), rec, verdict, error);
}

bool report_load_stream(FILE *in, DiskRecord &rec, VerdictResult &verdict, std::string *error,
                        const ByteObserver &observe, ReportDetails *details)
{
    return load_report(in, rec, verdict, error, &observe, details);
}

bool report_load(const std::string &path, DiskRecord &rec, VerdictResult &verdict, std::string *error,
                 FileIdentity *identity)
{
    std::unique_ptr<FILE, FileCloser> in = open_named_file(path, identity, error);
    if (!in)
        return false;
    if (!load_report(in.get(), rec, verdict, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}
