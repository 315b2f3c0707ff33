// SPDX-License-Identifier: GPL-2.0-or-later
// What a kept report says besides the record that report_load() rebuilds:
// the SMART readings before and after with the counters that rose, the
// drive's self-test, how the blocks went to the disk (depth, engine, write
// cache), the phase it reached, the read-back's figures, the passes and
// the temperature where the report has them. Only for showing: nothing a
// step that writes or skips blocks relies on comes from here.
//
// Read leniently: a member of another type than expected is left out, not
// a refusal (the loader has already bounded the document and checked what
// the record needs).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "record/smart_snapshot.h"

struct ReportTemperaturePoint {
    double seconds;  // from the test's start
    double celsius;
};

// One pass of a test that wrote several patterns, as the report gives it.
struct ReportPass {
    std::string pattern;  // "random", "zeros", ...
    std::string detail;   // its other figures, one line
};

struct ReportDetails {
    std::string state;  // "finished", "running", ...
    std::string phase;  // the last phase reached, "" when the report has none

    // SMART: available with both readings, else why not.
    bool smart_available = false;
    std::string smart_reason;
    std::optional<SmartSnapshot> smart_before, smart_after;
    std::map<std::string, std::pair<uint64_t, uint64_t>> smart_rose;
    std::optional<std::string> self_test;  // "long: passed (Completed without error)"

    // How the blocks went; io_known false for a report without "io".
    bool io_known = false;
    int64_t queue_depth = 1;
    bool queue_auto = false;
    std::string engine;
    bool write_cache = false;
    uint64_t flushes = 0, flushes_failed = 0;

    // The read-back after a zero-fill, when there was one.
    bool verify = false;
    uint64_t verify_blocks_total = 0, verify_blocks_done = 0;
    uint64_t verify_mismatches = 0, verify_unreadable = 0;
    uint64_t verify_bytes_per_second = 0;

    // The passes of a test that wrote several patterns, where the report
    // has them (the pattern of a single pass is the record's).
    std::vector<ReportPass> passes;

    // The drive's temperature during the test, in degrees Celsius: its
    // lowest and highest (else the SMART readings'), a series, the drive's
    // limits, the time at or above them and the pauses at the critical one.
    std::optional<double> temperature_min, temperature_max;
    std::vector<ReportTemperaturePoint> temperature_series;
    std::string temperature_source;       // "hwmon", "smart"; "" when none came
    std::string temperature_unavailable;  // why the drive gave none
    std::optional<double> temperature_warning, temperature_critical;
    double seconds_above_warning = 0, seconds_above_critical = 0;
    size_t temperature_pauses = 0;
    double temperature_paused_seconds = 0;
};

// At most this many points of a temperature series are kept.
constexpr size_t REPORT_TEMPERATURE_POINTS_MAX = 20000;

// The details of a parsed report (an object; anything else gives none).
void report_details_read(const nlohmann::json &report, ReportDetails *details);
