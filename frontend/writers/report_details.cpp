// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/report_details.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// An absent key, an explicit null and a parent that is not an object all come back as nullptr, so
// callers handle one case and may look inside a value without first checking its type. The pointer
// leads into the report itself and holds only while that document lives unchanged.
const json *member(const json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// An empty string in the report is a value here and comes back as "", not as nullopt; callers that
// treat the two alike use value_or("").
std::optional<std::string> text_of(const json &object, const char *key)
{
    const json *j = member(object, key);
    return j != nullptr && j->is_string() ? std::optional<std::string>(j->get<std::string>()) : std::nullopt;
}

// The JSON parser stores a whole number without a minus sign as unsigned, so 12 is accepted while
// -1, 12.0 and "12" give nullopt. A number put into a json object from a signed C++ integer is
// refused too, even when it is positive.
std::optional<uint64_t> count_of(const json &object, const char *key)
{
    const json *j = member(object, key);
    return j != nullptr && j->is_number_unsigned() ? std::optional<uint64_t>(j->get<uint64_t>()) : std::nullopt;
}

// Integers and fractions both pass, converted to double; a NaN or an infinity counts as absent, so
// comparisons on the result are sound.
std::optional<double> number_of(const json &object, const char *key)
{
    const json *j = member(object, key);
    if (j == nullptr || !j->is_number())
        return std::nullopt;
    const double value = j->get<double>();
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// Only a literal true counts: absent, null, 1 and "true" all read as false, so the caller cannot
// tell a missing flag from a false one.
bool flag_of(const json &object, const char *key)
{
    const json *j = member(object, key);
    return j != nullptr && j->is_boolean() && j->get<bool>();
}

// Only a reading that is absent or not an object gives nullopt. An object with no usable members
// still gives a snapshot, so having a snapshot does not mean that any field in it is known.
std::optional<SmartSnapshot> snapshot_of(const json &smart, const char *key)
{
    const json *reading = member(smart, key);
    if (reading == nullptr || !reading->is_object())
        return std::nullopt;
    SmartSnapshot snap;
    snap.protocol = text_of(*reading, "protocol").value_or("");
    snap.model = text_of(*reading, "model");
    snap.serial = text_of(*reading, "serial");
    snap.firmware = text_of(*reading, "firmware");
    snap.power_on_hours = count_of(*reading, "power_on_hours");
    // Signed, unlike the counters, because a temperature can be below zero: -5 and 40 are taken,
    // 40.5 is left out.
    if (const json *t = member(*reading, "temperature_celsius"); t != nullptr && t->is_number_integer())
        snap.temperature_celsius = t->get<int64_t>();
    // Any text other than "passed" reads as not passed; without a health text the field is left
    // untouched.
    if (const std::optional<std::string> health = text_of(*reading, "health"))
        snap.health_passed = *health == "passed";
    if (const json *counters = member(*reading, "counters"); counters != nullptr && counters->is_object())
        for (const auto &[name, value] : counters->items())
            if (value.is_number_unsigned())
                snap.counters[name] = value.get<uint64_t>();
    return snap;
}

void read_smart(const json &report, ReportDetails *d)
{
    const json *smart = member(report, "smart");
    if (smart == nullptr)
        return;
    d->smart_available = flag_of(*smart, "available");
    d->smart_reason = text_of(*smart, "reason").value_or("");
    d->smart_before = snapshot_of(*smart, "before");
    d->smart_after = snapshot_of(*smart, "after");
    // Each entry must be an array of exactly two unsigned numbers, kept in the report's order: [5,
    // 8] becomes {5, 8}, while [5] or [5, -1] drops that counter alone.
    if (const json *rose = member(*smart, "rose"); rose != nullptr && rose->is_object())
        for (const auto &[name, pair] : rose->items())
            if (pair.is_array() && pair.size() == 2 && pair[0].is_number_unsigned() && pair[1].is_number_unsigned())
                d->smart_rose[name] = {pair[0].get<uint64_t>(), pair[1].get<uint64_t>()};
    // The parts are joined into one line, with "?" for a missing kind or result. Kind "long",
    // result "failed", status "read failure" and LBA 1234 give "long: failed (read failure), first
    // error at LBA 1234".
    if (const json *test = member(*smart, "self_test"); test != nullptr && test->is_object()) {
        std::string line = text_of(*test, "kind").value_or("?") + ": " + text_of(*test, "result").value_or("?");
        if (const std::optional<std::string> status = text_of(*test, "status"); status && !status->empty())
            line += " (" + *status + ")";
        if (const std::optional<uint64_t> lba = count_of(*test, "first_error_lba"))
            line += ", first error at LBA " + std::to_string(*lba);
        d->self_test = line;
    }
}

void read_io(const json &report, ReportDetails *d)
{
    const json *io = member(report, "io");
    if (io == nullptr || !io->is_object())
        return;
    // Set as soon as the object is there, whatever it holds; members that cannot be read keep
    // their defaults, such as a queue depth of 1.
    d->io_known = true;
    if (const json *depth = member(*io, "queue_depth"); depth != nullptr && depth->is_number_integer())
        d->queue_depth = depth->get<int64_t>();
    d->queue_auto = flag_of(*io, "queue_depth_auto");
    d->engine = text_of(*io, "engine").value_or("");
    d->write_cache = flag_of(*io, "write_cache");
    d->flushes = count_of(*io, "flushes").value_or(0);
    d->flushes_failed = count_of(*io, "flushes_failed").value_or(0);
}

void read_verify(const json &report, ReportDetails *d)
{
    const json *verify = member(report, "verify");
    if (verify == nullptr || !verify->is_object())
        return;
    d->verify = true;
    d->verify_blocks_total = count_of(*verify, "blocks_total").value_or(0);
    d->verify_blocks_done = count_of(*verify, "blocks_done").value_or(0);
    d->verify_mismatches = count_of(*verify, "mismatches").value_or(0);
    d->verify_unreadable = count_of(*verify, "unreadable").value_or(0);
    d->verify_bytes_per_second = count_of(*verify, "bytes_per_second").value_or(0);
}

// Every member of a pass but its pattern, as "key value" pairs.
std::string pass_detail(const json &pass)
{
    std::string line;
    for (const auto &[name, value] : pass.items()) {
        // Nested arrays and objects have no one-line form and are skipped; a null is primitive and
        // shows as "null".
        if (name == "pattern" || !(value.is_primitive()))
            continue;
        if (!line.empty())
            line += ", ";
        // Strings are taken raw because dump() would put quotes around them. A pass with bad 2 and
        // result "ok" gives "bad 2, result ok"; the members come in key order, not in the order of
        // the file.
        line += name + " " + (value.is_string() ? value.get<std::string>() : value.dump());
    }
    return line;
}

void read_passes(const json &report, ReportDetails *d)
{
    const json *passes = member(report, "passes");
    if (passes == nullptr || !passes->is_array())
        return;
    for (const json &pass : *passes)
        if (pass.is_object())
            d->passes.push_back({text_of(pass, "pattern").value_or(""), pass_detail(pass)});
}

// One point of a series: [seconds, celsius], or an object with the
// degrees and the time since the start.
std::optional<ReportTemperaturePoint> temperature_point(const json &point)
{
    // The array form is not checked for finite numbers here, as number_of does for the object
    // form; the caller checks both.
    if (point.is_array() && point.size() == 2 && point[0].is_number() && point[1].is_number())
        return ReportTemperaturePoint{point[0].get<double>(), point[1].get<double>()};
    if (!point.is_object())
        return std::nullopt;
    std::optional<double> celsius = number_of(point, "celsius");
    // The second spelling is tried only when the first gave no usable number, so "celsius" wins
    // where both are present; the time below works the same way.
    if (!celsius)
        celsius = number_of(point, "temperature_celsius");
    std::optional<double> seconds = number_of(point, "seconds");
    if (!seconds)
        seconds = number_of(point, "at_seconds");
    if (!celsius || !seconds)
        return std::nullopt;
    return ReportTemperaturePoint{*seconds, *celsius};
}

// Needs read_smart to have run on the same details, since the fallback at the end takes its
// figures from smart_before and smart_after.
void read_temperature(const json &report, ReportDetails *d)
{
    const json *temperature = member(report, "temperature");
    if (temperature != nullptr && temperature->is_object()) {
        d->temperature_min = number_of(*temperature, "min_celsius");
        d->temperature_max = number_of(*temperature, "max_celsius");
        d->temperature_source = text_of(*temperature, "source").value_or("");
        d->temperature_unavailable = text_of(*temperature, "unavailable").value_or("");
        d->temperature_warning = number_of(*temperature, "warning_celsius");
        d->temperature_critical = number_of(*temperature, "critical_celsius");
        d->seconds_above_warning = number_of(*temperature, "seconds_above_warning").value_or(0);
        d->seconds_above_critical = number_of(*temperature, "seconds_above_critical").value_or(0);
        d->temperature_paused_seconds = number_of(*temperature, "paused_seconds").value_or(0);
        if (const json *pauses = member(*temperature, "pauses"); pauses != nullptr && pauses->is_array())
            d->temperature_pauses = pauses->size();
        const json *series = member(*temperature, "series");
        for (size_t i = 0; series != nullptr && series->is_array() && i < series->size(); ++i) {
            // The limit counts points kept, not entries read, so unusable entries do not use it
            // up; later points are dropped and the series then ends early.
            if (d->temperature_series.size() >= REPORT_TEMPERATURE_POINTS_MAX)
                break;
            if (const std::optional<ReportTemperaturePoint> point = temperature_point((*series)[i]);
                point && std::isfinite(point->seconds) && std::isfinite(point->celsius))
                d->temperature_series.push_back(*point);
        }
    }
    // Without the watch's figures, the two SMART readings are what the
    // report knows.
    if (d->temperature_max)
        return;
    // Readings of 31 before and 44 after give a minimum of 31 and a maximum of 44; a single
    // reading sets both to the same value. A minimum the report gave without a maximum stays
    // unless a reading is lower.
    for (const std::optional<SmartSnapshot> *snap : {&d->smart_before, &d->smart_after}) {
        if (!*snap || !(*snap)->temperature_celsius)
            continue;
        const double celsius = static_cast<double>(*(*snap)->temperature_celsius);
        if (!d->temperature_max || celsius > *d->temperature_max)
            d->temperature_max = celsius;
        if (!d->temperature_min || celsius < *d->temperature_min)
            d->temperature_min = celsius;
    }
}

}  // namespace

// The details are reset first, so nothing from an earlier report survives in a reused struct, and
// a report that is not an object leaves the defaults.
void report_details_read(const json &report, ReportDetails *d)
{
    *d = ReportDetails{};
    if (!report.is_object())
        return;
    d->state = text_of(report, "state").value_or("");
    d->phase = text_of(report, "phase").value_or("");
    read_smart(report, d);
    read_io(report, d);
    read_verify(report, d);
    read_passes(report, d);
    read_temperature(report, d);
}
