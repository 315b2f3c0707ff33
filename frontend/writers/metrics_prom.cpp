// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/metrics_prom.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/atomic_file.h"

namespace {

// The quantiles of the block-time summary.
constexpr double BLOCK_QUANTILES[] = {0.5, 0.9, 0.99, 0.999};

struct DiskTest {
    std::string device;
    std::string serial;
    std::string test;
};

DiskTest disk_test_of(const DiskRecord &rec)
{
    return {rec.device.name.empty() ? rec.device.path : rec.device.name,
            rec.device.serial.value_or(""), rec.test};
}

// Whether a series in the file is of this disk and test: same test, and the
// same kernel name or the same (known) serial.
bool is_series_of(const PromSample &sample, const DiskTest &disk)
{
    const std::string *test = prom_label(sample, "test");
    if (test == nullptr || *test != disk.test)
        return false;
    const std::string *device = prom_label(sample, "device");
    const std::string *serial = prom_label(sample, "serial");
    return (device != nullptr && *device == disk.device) ||
           (serial != nullptr && !disk.serial.empty() && *serial == disk.serial);
}

// Builds the families of one record, each sample carrying the disk's labels.
class SeriesBuilder {
public:
    explicit SeriesBuilder(const DiskRecord &rec)
        : labels_{{"device", disk_test_of(rec).device},
                  {"model", rec.device.model},
                  {"serial", rec.device.serial.value_or("")},
                  {"test", rec.test}}
    {
    }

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

void add_verdict(SeriesBuilder &series, Verdict current)
{
    series.family("vardo_test_verdict", "gauge",
                  "The verdict of the disk's last test: 1 for the verdict it got, 0 for the others.");
    for (Verdict verdict : {Verdict::healthy, Verdict::weak, Verdict::failing, Verdict::interrupted})
        series.sample(verdict == current ? "1" : "0", "", {{"verdict", verdict_name(verdict)}});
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

std::vector<PromFamily> metrics_families(const DiskRecord &rec, const VerdictResult &verdict)
{
    SeriesBuilder series(rec);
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
    add_block_seconds(series, rec.latency);
    add_verdict(series, verdict.verdict);
    add_smart_counters(series, rec.smart);
    return series.take();
}

std::string metrics_merge(std::string_view old_text, const DiskRecord &rec,
                          const VerdictResult &verdict, size_t *dropped_lines)
{
    PromText file = prom_parse(old_text);
    if (dropped_lines != nullptr)
        *dropped_lines = file.dropped_lines;
    const DiskTest disk = disk_test_of(rec);
    for (PromFamily &family : file.families)
        std::erase_if(family.samples, [&](const PromSample &s) { return is_series_of(s, disk); });

    for (PromFamily &fresh : metrics_families(rec, verdict)) {
        auto old = std::find_if(file.families.begin(), file.families.end(),
                                [&](const PromFamily &f) { return f.name == fresh.name; });
        if (old == file.families.end()) {
            file.families.push_back(std::move(fresh));
            continue;
        }
        // A family whose type changed since another version wrote it cannot
        // hold the old series under the new type: they go.
        if (old->type != fresh.type)
            old->samples.clear();
        old->help = fresh.help;
        old->type = fresh.type;
        for (PromSample &sample : fresh.samples)
            old->samples.push_back(std::move(sample));
    }
    return prom_render(file.families);
}

std::string metrics_dir_problem(const std::string &dir) { return output_dir_problem(dir); }

std::string metrics_update(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                           size_t *dropped_lines, const std::function<bool()> &give_up, int lock_wait_ms)
{
    std::string error;
    const std::optional<OutputDir> folder = OutputDir::open(dir, &error);
    if (!folder)
        return "cannot open " + error;
    // The lock is the folder's own (flock on its descriptor), released when
    // the descriptor closes: no lock file for the collector to trip over.
    // Anyone who can read the folder can hold it: the wait is bounded.
    if (!lock_dir_bounded(*folder, lock_wait_ms, give_up, &error))
        return error;
    std::string old_text;
    // A file that cannot be read is not replaced by one without its disks.
    if (read_regular_file(*folder, METRICS_FILE_NAME, METRICS_FILE_MAX_BYTES, &old_text, &error) ==
        ReadResult::refused)
        return "cannot read " + error;
    const std::string text = metrics_merge(old_text, rec, verdict, dropped_lines);
    if (!atomic_file_replace(*folder, METRICS_FILE_NAME,
                             [&](FILE *out) { return std::fwrite(text.data(), 1, text.size(), out) == text.size(); },
                             &error))
        return "cannot write " + error;
    return "";
}
