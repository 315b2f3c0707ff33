// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/temperature_watch.h"

#include <time.h>

#include <chrono>
#include <new>
#include <system_error>

#include "base/terminal_text.h"
#include "session/record_share.h"

namespace {

// A paused disk's worker asks its gate again after this long.
constexpr uint64_t PAUSE_ASK_AGAIN_US = 200 * 1000;

double monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds since the disk's test started (0 before it has).
double test_seconds(const DiskRecord &rec)
{
    const uint64_t started_ns = rec.progress_started_ns.load();
    if (started_ns == 0)
        return 0;
    const double since = monotonic_seconds() - static_cast<double>(started_ns) / 1e9;
    return since > 0 ? since : 0;
}

std::string seconds_text(double seconds) { return std::to_string(static_cast<uint64_t>(seconds + 0.5)) + " s"; }

// The limits the test pauses at, from the first reading that has them.
void take_limits(TemperatureRecord &t, const TemperatureWatchConfig &config, const TemperatureSample &sample)
{
    if (!t.warning_celsius)
        t.warning_celsius = sample.warning_celsius;
    if (t.critical_celsius)
        return;
    if (config.max_celsius) {
        t.critical_celsius = config.max_celsius;
        t.critical_from = "--max-temp";
    } else if (sample.critical_celsius) {
        t.critical_celsius = sample.critical_celsius;
        t.critical_from = sample.source;
    }
}

// The reading folded into the record; what is to be said, "" for nothing.
std::string note_reading(WatchedDisk &disk, DiskRecord &rec, const TemperatureWatchConfig &config,
                         const TemperatureSample &sample)
{
    TemperatureRecord &t = rec.temperature;
    const std::string label = terminal_safe(disk.label);
    const double now = test_seconds(rec);
    if (!sample.celsius) {
        if (t.source.empty())
            t.unavailable = sample.trouble;
        if (disk.said_unavailable)
            return "";
        disk.said_unavailable = true;
        return label + ": its temperature is not watched: " + terminal_safe(sample.trouble) + "\n";
    }
    const int celsius = *sample.celsius;
    t.source = sample.source;
    take_limits(t, config, sample);
    temperature_note(t, now, celsius);
    rec.progress_temperature.store(static_cast<uint64_t>(celsius + TEMPERATURE_OFFSET));
    const bool paused = disk.paused.load(std::memory_order_relaxed);
    if (!paused && temperature_calls_for_pause(t, celsius)) {
        t.pauses.push_back({now, celsius, 0, std::nullopt, std::nullopt});
        disk.paused.store(true, std::memory_order_relaxed);
        rec.progress_temperature_paused.store(1);
        return label + ": " + celsius_text(celsius) + ", at its critical temperature (" +
               celsius_text(*t.critical_celsius) + ", " + t.critical_from + "): paused until it is " +
               celsius_text(*t.critical_celsius - TEMPERATURE_HYSTERESIS_CELSIUS) + " or cooler\n";
    }
    if (paused && !t.pauses.empty())
        t.pauses.back().paused_seconds = now - t.pauses.back().seconds;
    if (paused && temperature_allows_resume(t, celsius)) {
        TemperaturePause &pause = t.pauses.back();
        pause.resumed_seconds = now;
        pause.resumed_celsius = celsius;
        disk.paused.store(false, std::memory_order_relaxed);
        rec.progress_temperature_paused.store(0);
        return label + ": " + celsius_text(celsius) + ": going on after " + seconds_text(pause.paused_seconds) +
               " paused\n";
    }
    return "";
}

}  // namespace

TemperatureWatch::TemperatureWatch(const TemperatureWatchConfig &config, std::vector<WatchedDisk *> disks,
                                   std::function<void(const std::string &)> say,
                                   std::function<void(const std::string &)> notice)
    : config_(config), disks_(std::move(disks)), say_(std::move(say)), notice_(std::move(notice))
{
    bool any_to_read_again = false;
    for (WatchedDisk *disk : disks_) {
        disk->thermometer = drive_thermometer(config_.roots, disk->name, disk->label);
        disk->run->record->temperature.watched = true;
        const bool first_from_smart = disk->thermometer.hwmon.empty() && disk->from_smart_before;
        read_disk_surviving(*disk, first_from_smart ? &*disk->from_smart_before : nullptr);
        any_to_read_again = any_to_read_again || readable_again(*disk);
    }
    // Drives that have no temperature to give need no thread to ask them.
    if (!any_to_read_again)
        return;
    try {
        thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error &) {
        // Nobody would read the drive again to end a pause: no test waits.
        for (WatchedDisk *disk : disks_)
            disk->paused.store(false, std::memory_order_relaxed);
        say_surviving("the drives' temperatures are not watched: no thread could be started for it\n");
    }
}

TemperatureWatch::~TemperatureWatch()
{
    {
        std::lock_guard<std::mutex> hold(stop_lock_);
        stop_ = true;
    }
    stop_wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

uint64_t TemperatureWatch::gate(void *priv, uint64_t)
{
    const auto &disk = *static_cast<const WatchedDisk *>(priv);
    return disk.paused.load(std::memory_order_relaxed) ? PAUSE_ASK_AGAIN_US : 0;
}

void TemperatureWatch::watch()
{
    std::unique_lock<std::mutex> hold(stop_lock_);
    for (;;) {
        if (stop_wake_.wait_for(hold, std::chrono::milliseconds(config_.interval_ms), [this] { return stop_; }))
            return;
        hold.unlock();
        for (WatchedDisk *disk : disks_)
            read_disk_surviving(*disk, nullptr);
        hold.lock();
    }
}

// Whether a later reading may give what the first did not: a drive with
// hwmon, or one that smartctl may be asked about and that gave a
// temperature in the SMART reading before the test.
bool TemperatureWatch::readable_again(const WatchedDisk &disk) const
{
    if (!disk.thermometer.hwmon.empty())
        return true;
    if (!config_.smart)
        return false;
    return !disk.from_smart_before || disk.from_smart_before->celsius.has_value();
}

// A drive without hwmon whose SMART reading before the test gave no
// temperature is not asked again.
TemperatureSample TemperatureWatch::sample_of(const WatchedDisk &disk) const
{
    const std::optional<TemperatureSample> &before = disk.from_smart_before;
    if (disk.thermometer.hwmon.empty() && before && !before->celsius)
        return *before;
    return drive_temperature(disk.thermometer, config_.smart, config_.smartctl_timeout_ms);
}

// Without memory a reading is lost, never the test: the record keeps the
// earlier ones and the next reading tries again.
void TemperatureWatch::read_disk_surviving(WatchedDisk &disk, const TemperatureSample *given)
{
    try {
        read_disk(disk, given);
    } catch (const std::bad_alloc &) {
    }
}

void TemperatureWatch::say_surviving(const std::string &lines)
{
    try {
        say_(lines);
    } catch (const std::bad_alloc &) {
    }
}

void TemperatureWatch::read_disk(WatchedDisk &disk, const TemperatureSample *given)
{
    // smartctl may take seconds: no lock is held meanwhile.
    const TemperatureSample sample = given != nullptr ? *given : sample_of(disk);
    std::string said;
    bool notice = false;
    {
        std::lock_guard<std::mutex> hold(disk.lock);
        if (disk.finished)
            return;
        RecordShare &share = *disk.run->share;
        std::lock_guard<std::mutex> record_hold(share.lock);
        if (share.taken_over)
            return;
        said = note_reading(disk, *disk.run->record, config_, sample);
        notice = !sample.celsius;
    }
    if (!said.empty())
        (notice ? notice_ : say_)(said);
}

void temperature_watch_finish(WatchedDisk &disk, DiskRecord &rec)
{
    std::lock_guard<std::mutex> hold(disk.lock);
    if (disk.finished)
        return;
    disk.finished = true;
    TemperatureRecord &t = rec.temperature;
    if (!t.pauses.empty() && !t.pauses.back().resumed_seconds)
        t.pauses.back().paused_seconds = test_seconds(rec) - t.pauses.back().seconds;
    // Once the test has ended it no longer waits at its gate.
    disk.paused.store(false, std::memory_order_relaxed);
}
