// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/temperature_record.h"

// Folds a drive's temperature readings into one record and decides from its critical limit when a
// test pauses and when it goes on.
void temperature_note(TemperatureRecord &rec, double seconds, int celsius)
{
    // The first reading, or one no later than the last, adds no time to either sum.
    if (rec.last_seconds && rec.last_celsius && seconds > *rec.last_seconds) {
        const double since = seconds - *rec.last_seconds;
        if (rec.warning_celsius && *rec.last_celsius >= *rec.warning_celsius)
            rec.seconds_above_warning += since;
        if (rec.critical_celsius && *rec.last_celsius >= *rec.critical_celsius)
            rec.seconds_above_critical += since;
    }
    if (!rec.min_celsius || celsius < *rec.min_celsius)
        rec.min_celsius = celsius;
    if (!rec.max_celsius || celsius > *rec.max_celsius)
        rec.max_celsius = celsius;
    if (rec.series.empty() || seconds >= rec.series.back().seconds + TEMPERATURE_SERIES_SECONDS)
        rec.series.push_back({seconds, celsius});
    rec.last_celsius = celsius;
    rec.last_seconds = seconds;
    rec.unavailable.clear();
}

bool temperature_calls_for_pause(const TemperatureRecord &rec, int celsius)
{
    return rec.critical_celsius && celsius >= *rec.critical_celsius;
}

bool temperature_allows_resume(const TemperatureRecord &rec, int celsius)
{
    // A limit of 60 pauses at 60 and resumes at 55 or less, so readings of 59 and 60 in turn do
    // not toggle it.
    return !rec.critical_celsius || celsius <= *rec.critical_celsius - TEMPERATURE_HYSTERESIS_CELSIUS;
}

std::string celsius_text(int celsius) { return std::to_string(celsius) + " \u00b0C"; }
