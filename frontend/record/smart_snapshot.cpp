// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/smart_snapshot.h"
#include "record/smartctl_run.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Exit status bits 0 to 2: the command line did not parse, the device could
// not be opened, a command to the disk failed. The data is then missing.
constexpr int EXIT_BITS_NO_DATA = 0x07;

// The counters of a failing drive; wear and spare figures are shown, not compared.
const char *const failure_counters[] = {
    "ata_5", "ata_187", "ata_188", "ata_197", "ata_198", "ata_199",
    "nvme_critical_warning", "nvme_media_errors", "scsi_grown_defects",
};
// Each id is stored under "ata_" plus its number, the form used in failure_counters; an id added
// here alone would be recorded but not compared by smart_rose.
const int ata_counter_ids[] = {5, 187, 188, 197, 198, 199};

std::optional<std::string> string_at(const json &j, const char *key)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> integer_at(const json &j, const char *key)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<int64_t>();
}

// For values that cannot be negative: -1 gives nullopt. The unsigned form is taken first, so a
// count above INT64_MAX is kept whole.
std::optional<uint64_t> count_at(const json &j, const char *key)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    const int64_t v = it->get<int64_t>();
    if (v < 0)
        return std::nullopt;
    return static_cast<uint64_t>(v);
}

// A missing or non-object member gives a shared empty object, so calls can be nested and lookups
// in the result simply find nothing. A found member is a reference into j and must not outlive it.
const json &object_at(const json &j, const char *key)
{
    static const json empty = json::object();
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? *it : empty;
}

// smartctl's "wwn": the NAA (4 bits), the IEEE OUI (24 bits) and the
// vendor's id (36 bits) of the 64-bit world wide name, as "naa." and its
// 16 hex digits, the kernel's own form in sysfs wwid files.
std::optional<std::string> wwn_of(const json &doc)
{
    const json &wwn = object_at(doc, "wwn");
    const std::optional<uint64_t> naa = count_at(wwn, "naa"), oui = count_at(wwn, "oui"), id = count_at(wwn, "id");
    // Each part must fit its field, or its bits would spill into the next one; a value too wide
    // drops the whole name.
    if (!naa || !oui || !id || *naa > 0xf || *oui > 0xffffff || *id > 0xfffffffffULL)
        return std::nullopt;
    char text[32];
    // With naa 5, oui 0xcca and id 0x264c1d2e3, the 5 goes to bit 60, 000cca to bit 36 and the id
    // below them: naa.5000cca264c1d2e3. That is 20 characters and a terminator, within the buffer.
    std::snprintf(text, sizeof text, "naa.%016llx",
                  static_cast<unsigned long long>(*naa << 60 | *oui << 36 | *id));
    return std::string(text);
}

void parse_ata_attributes(const json &doc, SmartSnapshot &snap)
{
    const json &attrs = object_at(doc, "ata_smart_attributes");
    auto table = attrs.find("table");
    if (table == attrs.end() || !table->is_array())
        return;
    for (const json &attr : *table) {
        if (!attr.is_object())
            continue;
        const std::optional<int64_t> id = integer_at(attr, "id");
        const std::optional<uint64_t> raw = count_at(object_at(attr, "raw"), "value");
        // An entry without an id or a usable raw value is skipped, leaving its key absent rather
        // than 0; smart_rose compares only keys present in both snapshots.
        if (!id || !raw)
            continue;
        for (int wanted : ata_counter_ids)
            if (*id == wanted)
                snap.counters["ata_" + std::to_string(wanted)] = *raw;
    }
}

void parse_nvme_log(const json &doc, SmartSnapshot &snap)
{
    const json &log = object_at(doc, "nvme_smart_health_information_log");
    // The prefix makes keys such as nvme_media_errors. percentage_used and available_spare are
    // recorded too, but smart_rose passes them over because failure_counters does not list them.
    for (const char *key : {"critical_warning", "media_errors", "percentage_used", "available_spare"})
        if (std::optional<uint64_t> v = count_at(log, key))
            snap.counters[std::string("nvme_") + key] = *v;
}

void parse_scsi_defects(const json &doc, SmartSnapshot &snap)
{
    if (std::optional<uint64_t> v = count_at(doc, "scsi_grown_defect_list"))
        snap.counters["scsi_grown_defects"] = *v;
}

// smartctl's messages of severity "error", or all of them when none has it.
std::string messages_of(const json &doc)
{
    const json &run = object_at(doc, "smartctl");
    auto it = run.find("messages");
    if (it == run.end() || !it->is_array())
        return "";
    std::string errors, all;
    for (const json &m : *it) {
        if (!m.is_object())
            continue;
        const std::optional<std::string> text = string_at(m, "string");
        if (!text)
            continue;
        auto append = [&](std::string &into) { into += (into.empty() ? "" : "; ") + *text; };
        // An error goes into both lists: with a warning A and an error B, errors is "B", all is
        // "A; B", and "B" is returned. A message without a severity goes into all only.
        if (string_at(m, "severity") == "error")
            append(errors);
        append(all);
    }
    return errors.empty() ? all : errors;
}

}  // namespace

SmartReading smart_parse(const std::string &json_text, int exit_status)
{
    SmartReading reading;
    const json doc = json::parse(json_text, nullptr, false);
    if (!doc.is_object()) {
        reading.reason = "smartctl gave no JSON output (exit status " + std::to_string(exit_status) +
                         "; smartctl 7.0 or later is needed)";
        return reading;
    }
    // The status in the JSON is added by OR, so a no-data bit from either source stops the
    // reading.
    int bits = exit_status;
    if (std::optional<int64_t> reported = integer_at(object_at(doc, "smartctl"), "exit_status"))
        bits |= static_cast<int>(*reported);
    // Status 8 & 7 is 0, so higher bits alone still give a snapshot; status 4 gives only a reason,
    // even if some data could be parsed.
    if ((bits & EXIT_BITS_NO_DATA) != 0) {
        reading.reason = messages_of(doc);
        if (reading.reason.empty())
            reading.reason = "smartctl exit status " + std::to_string(bits);
        return reading;
    }
    SmartSnapshot snap;
    snap.protocol = string_at(object_at(doc, "device"), "protocol").value_or("");
    snap.model = string_at(doc, "model_name");
    snap.serial = string_at(doc, "serial_number");
    snap.firmware = string_at(doc, "firmware_version");
    snap.wwn = wwn_of(doc);
    snap.power_on_hours = count_at(object_at(doc, "power_on_time"), "hours");
    snap.temperature_celsius = integer_at(object_at(doc, "temperature"), "current");
    const json &status = object_at(doc, "smart_status");
    auto passed = status.find("passed");
    // health_passed stays unset when there is no boolean verdict, which keeps unknown apart from
    // failed.
    if (passed != status.end() && passed->is_boolean())
        snap.health_passed = passed->get<bool>();
    // Each of the three looks for its own section and adds nothing when it is absent, so the
    // protocol need not be known to choose between them.
    parse_ata_attributes(doc, snap);
    parse_nvme_log(doc, snap);
    parse_scsi_defects(doc, snap);
    reading.snapshot = std::move(snap);
    return reading;
}

SmartReading smart_read(const std::string &device, int timeout_ms)
{
    const SmartctlRun run = smartctl_run({"--json", "-a"}, device, timeout_ms);
    // A call that did not complete has no output worth parsing; its failure text becomes the
    // reason.
    if (!run.completed) {
        SmartReading failed;
        failed.reason = run.failure;
        return failed;
    }
    return smart_parse(run.output, run.exit_status);
}

SmartRecord smart_record_of(SmartReading before, SmartReading after)
{
    SmartRecord rec;
    rec.before = std::move(before.snapshot);
    rec.after = std::move(after.snapshot);
    rec.available = rec.before.has_value() && rec.after.has_value();
    // The first reading's reason wins when both are missing. Only the snapshots were moved out
    // above, so the reason strings can still be read. With both readings present, the default "not
    // read" must be cleared.
    if (!rec.before)
        rec.reason = before.reason;
    else if (!rec.after)
        rec.reason = "after the test: " + after.reason;
    else
        rec.reason.clear();
    return rec;
}

// available keeps its default false and both snapshots stay empty, so smart_rose returns an empty
// map for such a record.
SmartRecord smart_record_skipped(const std::string &reason)
{
    SmartRecord rec;
    rec.reason = reason;
    return rec;
}

std::map<std::string, std::pair<uint64_t, uint64_t>> smart_rose(const SmartRecord &smart)
{
    std::map<std::string, std::pair<uint64_t, uint64_t>> rose;
    if (!smart.before || !smart.after)
        return rose;
    for (const char *key : failure_counters) {
        auto b = smart.before->counters.find(key);
        auto a = smart.after->counters.find(key);
        // Needs the key in both readings and a strict rise: 0 to 8 gives {0, 8}, while 8 to 8 or 8
        // to 0 gives no entry.
        if (b != smart.before->counters.end() && a != smart.after->counters.end() && a->second > b->second)
            rose[key] = {b->second, a->second};
    }
    return rose;
}

bool smart_interface_counter(const std::string &key) { return key == "ata_199"; }

std::string smart_counter_title(const std::string &key)
{
    static const std::map<std::string, std::string> titles = {
        {"ata_5", "reallocated sectors (ATA attribute 5)"},
        {"ata_187", "reported uncorrectable errors (ATA attribute 187)"},
        {"ata_188", "command timeouts (ATA attribute 188)"},
        {"ata_197", "current pending sectors (ATA attribute 197)"},
        {"ata_198", "offline uncorrectable sectors (ATA attribute 198)"},
        {"ata_199", "interface CRC errors (ATA attribute 199)"},
        {"nvme_critical_warning", "NVMe critical warning"},
        {"nvme_media_errors", "NVMe media errors"},
        {"nvme_percentage_used", "NVMe percentage used"},
        {"nvme_available_spare", "NVMe available spare"},
        {"scsi_grown_defects", "SCSI grown defects"},
    };
    // A key without a title is returned as it is, so a caller still has something to print.
    auto it = titles.find(key);
    return it != titles.end() ? it->second : key;
}
