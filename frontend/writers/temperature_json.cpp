// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/temperature_json.h"

#include <cmath>

using nlohmann::ordered_json;

namespace {

// Turns a temperature record into a JSON object whose keys keep insertion order. Readings that are
// absent become null instead of being left out, so the top-level keys are the same for every
// record, and times are rounded to tenths only as they are written.
template <typename T>
ordered_json value_or_null(const std::optional<T> &value)
{
    return value ? ordered_json(*value) : ordered_json();
}

// Tenths of a second are what the times mean.
double tenths(double seconds) { return std::round(seconds * 10) / 10; }

ordered_json pause_json(const TemperaturePause &pause)
{
    ordered_json j;
    j["seconds"] = tenths(pause.seconds);
    j["celsius"] = pause.celsius;
    j["paused_seconds"] = tenths(pause.paused_seconds);
    j["resumed_celsius"] = value_or_null(pause.resumed_celsius);
    return j;
}

}  // namespace

ordered_json temperature_json(const TemperatureRecord &t)
{
    ordered_json j;
    // An empty source marks a record without readings: source is then null and unavailable carries
    // its text, otherwise the reverse.
    j["source"] = t.source.empty() ? ordered_json() : ordered_json(t.source);
    j["unavailable"] = t.source.empty() ? ordered_json(t.unavailable) : ordered_json();
    j["min_celsius"] = value_or_null(t.min_celsius);
    j["max_celsius"] = value_or_null(t.max_celsius);
    j["last_celsius"] = value_or_null(t.last_celsius);
    j["warning_celsius"] = value_or_null(t.warning_celsius);
    j["critical_celsius"] = value_or_null(t.critical_celsius);
    j["critical_from"] = t.critical_from.empty() ? ordered_json() : ordered_json(t.critical_from);
    // Set before the loop so that an empty series is written as [].
    j["series"] = ordered_json::array();
    for (const TemperaturePoint &point : t.series)
        j["series"].push_back({{"seconds", tenths(point.seconds)}, {"celsius", point.celsius}});
    j["seconds_above_warning"] = tenths(t.seconds_above_warning);
    j["seconds_above_critical"] = tenths(t.seconds_above_critical);
    // Summed unrounded and rounded once at the end: two pauses of 0.04 s each show 0.0, yet their
    // total shows 0.1.
    double paused = 0;
    j["pauses"] = ordered_json::array();
    for (const TemperaturePause &pause : t.pauses) {
        j["pauses"].push_back(pause_json(pause));
        paused += pause.paused_seconds;
    }
    j["paused_seconds"] = tenths(paused);
    return j;
}
