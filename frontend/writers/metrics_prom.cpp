// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/metrics_prom.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <limits>

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/out_of_memory.h"
#include "base/held_folders.h"
#include "base/owner_check.h"
#include "base/process_identity.h"

namespace {

constexpr const char RUNNING_FAMILY[] = "vardo_test_running";
constexpr const char RUN_PID_FAMILY[] = "vardo_test_process_pid";
constexpr const char RUN_START_FAMILY[] = "vardo_test_process_start_time_seconds";

// Every family vardo writes: a file's others are not its own.
constexpr const char *OWN_FAMILIES[] = {
    "vardo_test_last_run_timestamp_seconds", "vardo_test_duration_seconds", "vardo_test_size_blocks",
    "vardo_test_done_blocks", "vardo_test_failed_blocks", "vardo_test_class_blocks",
    "vardo_test_bytes_per_second", "vardo_test_block_seconds", "vardo_test_verdict", RUNNING_FAMILY,
    "vardo_test_block_in_flight_seconds", "vardo_test_last_block_timestamp_seconds",
    "vardo_test_updated_timestamp_seconds", "vardo_test_stopping", "vardo_test_block_in_flight",
    "vardo_test_written_blocks", "vardo_test_phase", RUN_PID_FAMILY, RUN_START_FAMILY, "vardo_verify_done_blocks",
    "vardo_verify_verified_blocks", "vardo_verify_mismatch_blocks", "vardo_verify_unreadable_blocks",
    "vardo_verify_duration_seconds", "vardo_smart_value", "vardo_smart_rise",
    "vardo_test_longest_no_answer_seconds", "vardo_test_longest_no_answer_lba",
    "vardo_disk_temperature_celsius", "vardo_disk_temperature_critical_celsius",
    "vardo_test_temperature_paused_seconds",
    "vardo_patrol_pass_started_timestamp_seconds",
};

// A patrol's passes are series of their own, apart from the read tests an
// administrator runs by hand: their last complete pass is scope "disk", the
// pass now running scope "range".
std::string test_label_of(const DiskRecord &rec) { return rec.patrol_key.empty() ? rec.test : "patrol"; }

// The quantiles of the block-time summary.
constexpr double BLOCK_QUANTILES[] = {0.5, 0.9, 0.99, 0.999};

// Where a series stands among the series of one disk and test: the last
// complete test of the whole disk, the last ranged or interrupted one (which
// never replaces the whole disk's), or the last attempt that could not test.
enum class Slot { disk, range, not_tested };

const char *scope_of(Slot slot) { return slot == Slot::disk ? "disk" : "range"; }

struct DiskTest {
    std::string device;
    std::string serial;
    std::string wwn;
    std::string test;
};

DiskTest disk_test_of(const RecordDevice &dev, const std::string &test)
{
    return {dev.name.empty() ? dev.path : dev.name, dev.serial.value_or(""), dev.wwn.value_or(""), test};
}

std::string label_or_empty(const PromSample &sample, std::string_view name)
{
    const std::string *value = prom_label(sample, name);
    return value != nullptr ? *value : "";
}

// Whether a series in the file is of this disk and test. A serial or WWN
// known on both sides is the disk wherever the kernel named it (a disk
// moved to another port, a loop device attached again under another
// number; after a reboot sdb may be another disk); a series without either
// is the disk only under its kernel name.
bool is_series_of(const PromSample &sample, const DiskTest &disk)
{
    if (label_or_empty(sample, "test") != disk.test)
        return false;
    const std::string serial = label_or_empty(sample, "serial");
    const std::string wwn = label_or_empty(sample, "wwn");
    const bool serial_known = !disk.serial.empty() && !serial.empty();
    const bool wwn_known = !disk.wwn.empty() && !wwn.empty();
    if (serial_known || wwn_known)
        return (!serial_known || serial == disk.serial) && (!wwn_known || wwn == disk.wwn);
    return serial.empty() && wwn.empty() && label_or_empty(sample, "device") == disk.device;
}

Slot slot_of(const PromSample &sample)
{
    const std::string *verdict = prom_label(sample, "verdict");
    if (verdict != nullptr && *verdict == "not_tested")
        return Slot::not_tested;
    const std::string *scope = prom_label(sample, "scope");
    // A series of a version without scopes stands for the disk's last test.
    return scope != nullptr && *scope == "range" ? Slot::range : Slot::disk;
}

// Whether a new result of `slot` replaces an old series of the same disk
// and test: a whole disk's replaces everything, a range's the last range
// and the last attempt that could not test, an attempt only the last one.
bool replaces(Slot fresh, Slot old)
{
    switch (fresh) {
    case Slot::disk:
        return true;
    case Slot::range:
        return old != Slot::disk;
    case Slot::not_tested:
        return old == Slot::not_tested;
    }
    return false;
}

// The labels every series of a disk carries, in this order.
std::vector<PromLabel> disk_labels(const RecordDevice &dev, const std::string &test, Slot slot)
{
    return {{"device", disk_test_of(dev, test).device},
            {"model", dev.model},
            {"serial", dev.serial.value_or("")},
            {"wwn", dev.wwn.value_or("")},
            {"test", test},
            {"scope", scope_of(slot)}};
}

// Builds the families of one record, each sample carrying the disk's labels.
class SeriesBuilder {
public:
    explicit SeriesBuilder(std::vector<PromLabel> labels) : labels_(std::move(labels)) {}

    void family(const char *name, const char *type, const char *help)
    {
        families_.push_back({name, help, type, {}});
    }

    void sample(const std::string &value, const char *suffix = "",
                std::vector<PromLabel> extra_labels = {})
    {
        PromSample sample{families_.back().name + suffix, labels_, value, ""};
        for (PromLabel &label : extra_labels)
            sample.labels.push_back(std::move(label));
        families_.back().samples.push_back(std::move(sample));
    }

    void gauge(const char *name, const char *help, const std::string &value)
    {
        family(name, "gauge", help);
        sample(value);
    }

    std::vector<PromFamily> take() { return std::move(families_); }

private:
    std::vector<PromLabel> labels_;
    std::vector<PromFamily> families_;
};

Slot slot_of(const DiskRecord &rec)
{
    const bool whole_disk = rec.first_block == 0 && rec.end_bytes >= rec.device.capacity_bytes;
    return whole_disk && record_complete(rec) && rec.stop_reason.empty() ? Slot::disk : Slot::range;
}

double unix_seconds(const timespec &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double us_to_seconds(uint64_t us) { return static_cast<double>(us) / 1e6; }

void add_block_seconds(SeriesBuilder &series, const LatencyHistogram &latency)
{
    series.family("vardo_test_block_seconds", "summary",
                  "Time of one block transfer of the test (from a histogram within 1/32 of each "
                  "figure).");
    for (double q : BLOCK_QUANTILES) {
        const double seconds = latency.count() == 0 ? std::numeric_limits<double>::quiet_NaN()
                                                    : us_to_seconds(latency.percentile(q));
        series.sample(prom_value(seconds), "", {{"quantile", prom_value(q)}});
    }
    series.sample(prom_value(us_to_seconds(latency.sum_us())), "_sum");
    series.sample(prom_value(latency.count()), "_count");
}

constexpr const char VERDICT_HELP[] =
    "The verdict of the disk's last test of its scope: 1 for the verdict it got, 0 for the others; "
    "not_tested (with the reason) when the last attempt could not test it.";

// While the test runs none is 1 but failing, once a block has failed.
void add_verdict(SeriesBuilder &series, Verdict current, bool running)
{
    series.family("vardo_test_verdict", "gauge", VERDICT_HELP);
    for (Verdict verdict : {Verdict::healthy, Verdict::weak, Verdict::failing, Verdict::interrupted}) {
        const bool got = verdict == current && (!running || verdict == Verdict::failing);
        series.sample(got ? "1" : "0", "", {{"verdict", verdict_name(verdict)}, {"reason", ""}});
    }
}

void add_live(SeriesBuilder &series, const DiskRecord &rec, const MetricsLive *live)
{
    series.gauge("vardo_test_running", "1 while the disk's test runs (its series are rewritten every few "
                                       "seconds), 0 once it has ended.",
                 live != nullptr ? "1" : "0");
    series.gauge("vardo_test_block_in_flight_seconds",
                 "How long the block the disk is working on has waited for its answer; 0 when none is.",
                 prom_value(live != nullptr ? live->inflight_seconds : 0.0));
    series.gauge("vardo_test_last_block_timestamp_seconds",
                 "When a block of the test last completed, in seconds since the Unix epoch.",
                 prom_value(live != nullptr ? live->last_block_unix : unix_seconds(rec.finished)));
    series.gauge("vardo_test_updated_timestamp_seconds",
                 "When these series of the disk were written (at its end, when it ended), in seconds "
                 "since the Unix epoch.",
                 prom_value(live != nullptr ? live->updated_unix : unix_seconds(rec.finished)));
    series.gauge("vardo_test_stopping",
                 "1 while a signal's stop of the running test waits for its blocks in flight, 0 otherwise.",
                 live != nullptr && rec.stopping ? "1" : "0");
    const bool in_flight = live != nullptr && rec.in_flight;
    series.gauge("vardo_test_block_in_flight",
                 "The number (in 64 KiB blocks from the disk's start) of the block the disk is working on "
                 "the longest, or after which its write cache is flushed; -1 when none is.",
                 in_flight ? prom_value(rec.in_flight->block) : "-1");
    series.gauge("vardo_test_written_blocks",
                 "Blocks written or read so far; with the write cache also those in the drive's cache that "
                 "no flush has decided yet.",
                 prom_value(std::max(rec.blocks_written, rec.blocks_done)));
    series.family("vardo_test_phase", "gauge",
                  "1 for the phase the test is in (the last one it reached, once it has ended).");
    series.sample("1", "",
                  {{"phase", record_phase_name(static_cast<RecordPhase>(rec.progress_phase.load()), rec.test)}});
    if (live == nullptr)
        return;
    // Whose the running series are: a later write by another run drops
    // them once this process is gone.
    const pid_t pid = getpid();
    series.gauge(RUN_PID_FAMILY, "The process of vardo that runs the test, while it runs.",
                 prom_value(static_cast<uint64_t>(pid)));
    series.gauge(RUN_START_FAMILY, "When the process that runs the test started, in seconds since the Unix epoch.",
                 prom_value(process_start_unix(pid).value_or(0)));
}

// The read-back after a zero-fill, when it was asked for.
void add_verify(SeriesBuilder &series, const DiskRecord &rec)
{
    if (!rec.verify)
        return;
    series.gauge("vardo_verify_done_blocks", "Blocks the read-back after the zero-fill read back.",
                 prom_value(rec.verify_blocks_done));
    series.gauge("vardo_verify_verified_blocks", "Blocks that read back as they were written.",
                 prom_value(rec.verify_verified));
    series.gauge("vardo_verify_mismatch_blocks", "Blocks that read back other data than was written.",
                 prom_value(rec.class_counts[CLASS_MISMATCH]));
    series.gauge("vardo_verify_unreadable_blocks", "Blocks that were written but could not be read back.",
                 prom_value(rec.verify_unreadable));
    series.gauge("vardo_verify_duration_seconds", "How long the read-back ran.", prom_value(rec.verify_seconds));
}

// The drive's last temperature, the limit its test pauses at, and how long
// the test paused there; none when the test did not watch it or had no
// reading.
void add_temperature(SeriesBuilder &series, const TemperatureRecord &t)
{
    if (!t.watched || !t.last_celsius)
        return;
    series.gauge("vardo_disk_temperature_celsius",
                 "The drive's temperature at its last reading during the test (hwmon, else SMART).",
                 prom_value(static_cast<double>(*t.last_celsius)));
    if (t.critical_celsius)
        series.gauge("vardo_disk_temperature_critical_celsius",
                     "The temperature the test pauses at: the drive's own critical one, or --max-temp.",
                     prom_value(static_cast<double>(*t.critical_celsius)));
    double paused = 0;
    for (const TemperaturePause &pause : t.pauses)
        paused += pause.paused_seconds;
    series.gauge("vardo_test_temperature_paused_seconds",
                 "How long the test waited for the drive to cool below its critical temperature.",
                 prom_value(paused));
}

// The drive's counters after the test (before it, when only that reading
// was taken), and how much each grew during the test.
void add_smart_counters(SeriesBuilder &series, const SmartRecord &smart)
{
    const std::optional<SmartSnapshot> &latest = smart.after ? smart.after : smart.before;
    if (!latest)
        return;
    // Not "vardo_smart_counter": promtool's lint refuses a type's name in a
    // metric's name.
    series.family("vardo_smart_value", "gauge",
                  "The drive's failure and wear counters as smartctl read them after the test "
                  "(ATA raw values, NVMe health log).");
    for (const auto &[counter, value] : latest->counters)
        series.sample(prom_value(value), "", {{"counter", counter}});
    if (!smart.before || !smart.after)
        return;
    series.family("vardo_smart_rise", "gauge",
                  "How much each counter of the drive grew during the test, 0 for one that did "
                  "not.");
    for (const auto &[counter, after] : smart.after->counters) {
        auto before = smart.before->counters.find(counter);
        if (before == smart.before->counters.end())
            continue;
        const uint64_t rise = after > before->second ? after - before->second : 0;
        series.sample(prom_value(rise), "", {{"counter", counter}});
    }
}

}  // namespace

std::vector<PromFamily> metrics_families(const DiskRecord &rec, const VerdictResult &verdict,
                                         const MetricsLive *live)
{
    SeriesBuilder series(disk_labels(rec.device, test_label_of(rec), slot_of(rec)));
    series.gauge("vardo_test_last_run_timestamp_seconds",
                 "When the disk's last test ended, in seconds since the Unix epoch.",
                 prom_value(unix_seconds(rec.finished)));
    series.gauge("vardo_test_duration_seconds", "How long the disk's last test ran.",
                 prom_value(rec.seconds));
    series.gauge("vardo_test_size_blocks", "Blocks in the tested range (the last one may be short).",
                 prom_value(rec.blocks_total));
    series.gauge("vardo_test_done_blocks", "Blocks tested before the test ended.",
                 prom_value(rec.blocks_done));
    series.gauge("vardo_test_failed_blocks",
                 "Blocks that could not be transferred or read back other data than was written.",
                 prom_value(rec.class_counts[CLASS_ERROR] + rec.class_counts[CLASS_MISMATCH]));

    series.family("vardo_test_class_blocks", "gauge",
                  "Tested blocks per time class of the surface map; failed blocks in the classes "
                  "error and mismatch.");
    for (int c = 0; c < BLOCK_CLASSES; ++c)
        series.sample(prom_value(rec.class_counts[c]), "", {{"class", block_class_label(c)}});

    series.gauge("vardo_test_bytes_per_second", "Average throughput of the test.",
                 prom_value(record_bytes_per_second(rec)));
    // Kept in the final series too: under a time limit shorter than any
    // in-flight alert's wait a hung disk is seen only here.
    const std::optional<SlowBlock> &wait = rec.longest_no_answer;
    series.gauge("vardo_test_longest_no_answer_seconds",
                 "The longest a block of the test waited for the disk's answer, when that was 10 s or more; "
                 "0 when no block waited so long.",
                 prom_value(wait ? us_to_seconds(wait->us) : 0.0));
    series.gauge("vardo_test_longest_no_answer_lba",
                 "The first LBA (512-byte sectors) of that block; -1 when no block waited so long.",
                 wait ? prom_value(record_block_lba(rec, wait->block)) : "-1");
    add_block_seconds(series, rec.latency);
    add_verdict(series, verdict.verdict, live != nullptr);
    add_live(series, rec, live);
    add_verify(series, rec);
    add_smart_counters(series, rec.smart);
    add_temperature(series, rec.temperature);
    if (!rec.patrol_key.empty())
        series.gauge("vardo_patrol_pass_started_timestamp_seconds",
                     "When the patrol's pass began (its first run, before any stop and resume), in seconds "
                     "since the Unix epoch.",
                     prom_value(unix_seconds(rec.started)));
    return series.take();
}

std::vector<PromFamily> metrics_not_tested_families(const MetricsNotTested &disk)
{
    SeriesBuilder series(disk_labels(disk.device, disk.test, disk.ranged ? Slot::range : Slot::disk));
    series.family("vardo_test_verdict", "gauge", VERDICT_HELP);
    series.sample("1", "", {{"verdict", "not_tested"}, {"reason", disk.reason}});
    return series.take();
}

namespace {

// Every sample of vardo's own families gets the labels a fresh series has
// (an older file's lack scope, wwn and reason), so that each family keeps
// one set of label names.
void fill_missing_labels(PromFamily &family, const PromSample &model)
{
    for (PromSample &sample : family.samples)
        for (const PromLabel &label : model.labels)
            if ((label.name == "scope" || label.name == "wwn" || label.name == "reason") &&
                prom_label(sample, label.name) == nullptr)
                sample.labels.push_back({label.name, label.name == "scope" ? "disk" : ""});
}

// Samples named after a summary or a histogram with _sum, _count (or
// _bucket) that were read before the family's TYPE, or without one, stand
// in a family of their own; written after the family they are read back as
// its samples. They are taken into it now, so that the file reads back as it
// is written.
void take_stray_samples(std::vector<PromFamily> &families, PromFamily &family, const std::string &type)
{
    if (type != "summary" && type != "histogram")
        return;
    for (PromFamily &stray : families) {
        if (&stray == &family || !(stray.type.empty() || stray.type == "untyped"))
            continue;
        for (const std::string_view suffix : {"_sum", "_count", "_bucket"})
            if ((suffix != "_bucket" || type == "histogram") && stray.name == family.name + std::string(suffix)) {
                for (PromSample &sample : stray.samples)
                    family.samples.push_back(std::move(sample));
                stray.samples.clear();
            }
    }
}

bool is_own_family(const std::string &name)
{
    for (const char *own : OWN_FAMILIES)
        if (name == own)
            return true;
    // A summary's samples read before its TYPE stand as families of their own.
    for (const std::string_view suffix : {"_sum", "_count"})
        if (name.ends_with(suffix) && name.substr(0, name.size() - suffix.size()) == "vardo_test_block_seconds")
            return true;
    return false;
}

// The labels that tell one disk's test and scope from another's.
std::vector<std::string> run_key(const PromSample &sample)
{
    std::vector<std::string> key;
    for (const char *label : {"device", "serial", "wwn", "test", "scope"})
        key.push_back(label_or_empty(sample, label));
    return key;
}

const PromFamily *family_named(const std::vector<PromFamily> &families, std::string_view name)
{
    for (const PromFamily &family : families)
        if (family.name == name)
            return &family;
    return nullptr;
}

const PromSample *sample_of_run(const PromFamily *family, const std::vector<std::string> &key)
{
    if (family != nullptr)
        for (const PromSample &sample : family->samples)
            if (run_key(sample) == key)
                return &sample;
    return nullptr;
}

// The runs whose series say they run while their process is gone (killed,
// the machine rebooted). A series without its process's pid and start
// (from an earlier version) is left as it is: nobody can tell.
std::vector<std::vector<std::string>> ended_runs(const std::vector<PromFamily> &families)
{
    std::vector<std::vector<std::string>> ended;
    const PromFamily *running = family_named(families, RUNNING_FAMILY);
    if (running == nullptr)
        return ended;
    const PromFamily *pids = family_named(families, RUN_PID_FAMILY);
    const PromFamily *starts = family_named(families, RUN_START_FAMILY);
    for (const PromSample &sample : running->samples) {
        if (sample.value != "1")
            continue;
        const std::vector<std::string> key = run_key(sample);
        const PromSample *pid = sample_of_run(pids, key);
        const PromSample *start = sample_of_run(starts, key);
        if (pid == nullptr || start == nullptr)
            continue;
        const long long pid_value = std::strtoll(pid->value.c_str(), nullptr, 10);
        if (pid_value <= 0 || pid_value > std::numeric_limits<pid_t>::max())
            continue;
        if (!process_is(static_cast<pid_t>(pid_value), std::strtod(start->value.c_str(), nullptr)))
            ended.push_back(key);
    }
    return ended;
}

// Leaves in the file only vardo's own families, without the series of runs
// that ended without saying so.
void keep_own_series(PromText &file, MetricsLeftOut *left_out)
{
    std::erase_if(file.families, [&](const PromFamily &family) {
        if (is_own_family(family.name) || family.samples.empty())
            return false;
        if (left_out != nullptr)
            left_out->foreign_families.push_back(family.name);
        return true;
    });
    const std::vector<std::vector<std::string>> ended = ended_runs(file.families);
    if (left_out != nullptr)
        left_out->ended_runs = ended.size();
    if (ended.empty())
        return;
    for (PromFamily &family : file.families)
        std::erase_if(family.samples, [&](const PromSample &s) {
            return std::find(ended.begin(), ended.end(), run_key(s)) != ended.end();
        });
}

std::string merged(std::string_view old_text, const DiskTest &disk, Slot slot, std::vector<PromFamily> fresh_families,
                   size_t *dropped_lines, MetricsLeftOut *left_out)
{
    PromText file = prom_parse(old_text);
    if (dropped_lines != nullptr)
        *dropped_lines = file.dropped_lines;
    keep_own_series(file, left_out);
    for (PromFamily &family : file.families)
        std::erase_if(family.samples,
                      [&](const PromSample &s) { return is_series_of(s, disk) && replaces(slot, slot_of(s)); });

    for (PromFamily &fresh : fresh_families) {
        auto old = std::find_if(file.families.begin(), file.families.end(),
                                [&](const PromFamily &f) { return f.name == fresh.name; });
        if (old == file.families.end()) {
            file.families.push_back(std::move(fresh));
            PromFamily &added = file.families.back();
            const size_t own = added.samples.size();
            take_stray_samples(file.families, added, added.type);
            if (added.samples.size() > own)
                fill_missing_labels(added, added.samples.front());
            continue;
        }
        take_stray_samples(file.families, *old, fresh.type);
        // A family whose type changed since another version wrote it cannot
        // hold the old series under the new type: they go.
        if (old->type != fresh.type)
            old->samples.clear();
        old->help = fresh.help;
        old->type = fresh.type;
        if (!fresh.samples.empty())
            fill_missing_labels(*old, fresh.samples.front());
        for (PromSample &sample : fresh.samples)
            old->samples.push_back(std::move(sample));
    }
    return prom_render(file.families);
}

}  // namespace

std::string metrics_merge(std::string_view old_text, const DiskRecord &rec,
                          const VerdictResult &verdict, size_t *dropped_lines, const MetricsLive *live,
                          MetricsLeftOut *left_out)
{
    return merged(old_text, disk_test_of(rec.device, test_label_of(rec)), slot_of(rec),
                  metrics_families(rec, verdict, live), dropped_lines, left_out);
}

std::string metrics_merge_not_tested(std::string_view old_text, const MetricsNotTested &disk,
                                     size_t *dropped_lines, MetricsLeftOut *left_out)
{
    return merged(old_text, disk_test_of(disk.device, disk.test), Slot::not_tested,
                  metrics_not_tested_families(disk), dropped_lines, left_out);
}

std::string metrics_left_out_text(const std::string &dir, const MetricsLeftOut &left_out)
{
    const std::string file = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + METRICS_FILE_NAME;
    std::string text;
    if (!left_out.fresh_start.empty())
        text += left_out.fresh_start + ": not a file of vardo's; written afresh, none of its series kept\n";
    if (!left_out.foreign_families.empty()) {
        const size_t n = left_out.foreign_families.size();
        text += file + ": " + std::to_string(n) + (n == 1 ? " family that is not vardo's" : " families that are not vardo's") +
                " left out (";
        for (size_t i = 0; i < n; ++i)
            text += (i == 0 ? "" : ", ") + left_out.foreign_families[i];
        text += ")\n";
    }
    if (left_out.ended_runs != 0)
        text += file + ": the series of " + std::to_string(left_out.ended_runs) +
                (left_out.ended_runs == 1 ? " test" : " tests") +
                " marked running whose process has ended were dropped\n";
    return text;
}

std::string metrics_dir_problem(const std::string &dir) { return output_dir_problem(dir); }

namespace {

// Whether the old file is one vardo wrote: root's (or this user's), mode
// OUTPUT_FILE_MODE, one name. Else its text is not taken in.
bool written_by_vardo(const struct stat &st, const std::string &shown, MetricsLeftOut *left_out)
{
    std::string problem = file_owner_problem(st, shown);
    if (problem.empty() && (st.st_mode & 07777) != OUTPUT_FILE_MODE) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        problem = shown + ": mode " + mode + ", not the mode vardo gives its files";
    }
    if (problem.empty())
        return true;
    if (left_out != nullptr)
        left_out->fresh_start = problem;
    return false;
}

std::string update_file(const std::string &dir, const std::function<std::string(std::string_view)> &merge,
                        const std::function<bool()> &give_up, int lock_wait_ms, MetricsLeftOut *left_out)
{
    std::string error;
    const std::optional<OutputDir> folder = output_folder_of(dir, &error);
    if (!folder)
        return "cannot open " + error;
    // The lock is the folder's own (flock on its descriptor), released when
    // the descriptor closes: no lock file for the collector to trip over.
    // Anyone who can read the folder can hold it: the wait is bounded.
    if (!lock_dir_bounded(*folder, lock_wait_ms, give_up, &error))
        return error;
    std::string old_text;
    struct stat st{};
    // A file that cannot be read is not replaced by one without its disks.
    const ReadResult read =
        read_regular_file(*folder, METRICS_FILE_NAME, METRICS_FILE_MAX_BYTES, &old_text, &error, &st);
    if (read == ReadResult::refused)
        return "cannot read " + error;
    if (read == ReadResult::read && !written_by_vardo(st, folder->path_of(METRICS_FILE_NAME), left_out))
        old_text.clear();
    const std::string text = merge(old_text);
    if (!atomic_file_replace(*folder, METRICS_FILE_NAME,
                             [&](FILE *out) { return std::fwrite(text.data(), 1, text.size(), out) == text.size(); },
                             &error))
        return "cannot write " + error;
    return "";
}

}  // namespace

std::string metrics_update(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                           size_t *dropped_lines, const std::function<bool()> &give_up, int lock_wait_ms,
                           const MetricsLive *live, MetricsLeftOut *left_out)
{
    // Out of memory, the file stays as it was.
    try {
        return update_file(
            dir,
            [&](std::string_view old_text) {
                return metrics_merge(old_text, rec, verdict, dropped_lines, live, left_out);
            },
            give_up, lock_wait_ms, left_out);
    } catch (const std::bad_alloc &) {
        return OUT_OF_MEMORY_TEXT;
    }
}

std::string metrics_update_not_tested(const std::string &dir, const MetricsNotTested &disk, size_t *dropped_lines,
                                      const std::function<bool()> &give_up, int lock_wait_ms,
                                      MetricsLeftOut *left_out)
{
    try {
        return update_file(
            dir,
            [&](std::string_view old_text) {
                return metrics_merge_not_tested(old_text, disk, dropped_lines, left_out);
            },
            give_up, lock_wait_ms, left_out);
    } catch (const std::bad_alloc &) {
        return OUT_OF_MEMORY_TEXT;
    }
}
