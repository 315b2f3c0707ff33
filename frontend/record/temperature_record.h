// SPDX-License-Identifier: GPL-2.0-or-later
// What a test saw of its drive's temperature: the readings folded into the
// lowest, the highest and a series of one point every 10 minutes, the time
// spent at or above the drive's limits, and the pauses at its critical
// temperature. Filled by the session's temperature watch (its own thread,
// under the disk's record lock while the test runs).
#pragma once

#include <optional>
#include <string>
#include <vector>

// A point of the series each this many seconds (the first reading is one).
constexpr double TEMPERATURE_SERIES_SECONDS = 600;
// A test paused at the critical temperature goes on once the drive is this
// many degrees below it.
constexpr int TEMPERATURE_HYSTERESIS_CELSIUS = 5;

// The progress counters' form of a temperature (record/disk_record.h).
constexpr uint64_t TEMPERATURE_NONE = 0;
constexpr int TEMPERATURE_OFFSET = 1000;

struct TemperaturePoint {
    double seconds = 0;  // since the test's start
    int celsius = 0;
};

struct TemperaturePause {
    double seconds = 0;   // since the test's start, when the drive reached the limit
    int celsius = 0;      // its temperature then
    double paused_seconds = 0;  // how long the blocks waited (so far, while it lasts)
    std::optional<double> resumed_seconds;  // when it went on; none: paused to the end
    std::optional<int> resumed_celsius;
};

struct TemperatureRecord {
    bool watched = false;     // the test watched its drive's temperature
    std::string source;       // "hwmon" or "smart" once a reading came; "" when none did
    std::string unavailable;  // why the drive gave none, "" once one came
    std::optional<int> min_celsius, max_celsius, last_celsius;
    std::optional<int> warning_celsius;  // the drive's own
    // The limit the test pauses at: the drive's own or --max-temp's.
    std::optional<int> critical_celsius;
    std::string critical_from;  // "hwmon", "smart" or "--max-temp"
    std::vector<TemperaturePoint> series;
    double seconds_above_warning = 0;   // at or above warning_celsius
    double seconds_above_critical = 0;  // at or above critical_celsius
    std::vector<TemperaturePause> pauses;
    std::optional<double> last_seconds;  // of the last reading, for the times above
};

// A reading at `seconds` since the test's start: the time since the last
// reading counts above a limit when that one was at or above it.
void temperature_note(TemperatureRecord &rec, double seconds, int celsius);

// Whether the test must pause at `celsius` (it is not paused), and whether
// a paused one may go on.
bool temperature_calls_for_pause(const TemperatureRecord &rec, int celsius);
bool temperature_allows_resume(const TemperatureRecord &rec, int celsius);

// "41 °C", as the progress lines and the messages give a temperature.
std::string celsius_text(int celsius);
