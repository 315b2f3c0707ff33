// SPDX-License-Identifier: GPL-2.0-or-later
// The drive's own view of its health before and after a surface test: one
// `smartctl --json -a DEVICE` reading each time (smartctl 7.0 or later),
// the counters that predict a failure, and which of them grew meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

// One reading, as far as smartctl gave it; every field may be unknown.
struct SmartSnapshot {
    std::string protocol;  // "ATA", "NVMe", "SCSI"; "" when smartctl did not say
    std::optional<std::string> model, serial, firmware;
    std::optional<std::string> wwn;  // "naa.5000cca264c1d2e3", as sysfs writes a wwid
    std::optional<uint64_t> power_on_hours;
    std::optional<int64_t> temperature_celsius;
    std::optional<bool> health_passed;  // smartctl's overall assessment
    // Counters keyed as in the report: "ata_5", "ata_187", "ata_188",
    // "ata_197", "ata_198", "ata_199" (raw values), "nvme_critical_warning",
    // "nvme_media_errors", "nvme_percentage_used", "nvme_available_spare",
    // "scsi_grown_defects"; only those the drive reported.
    std::map<std::string, uint64_t> counters;
};

// A reading attempt: the snapshot, or why there is none ("smartctl timed out",
// smartctl's own error message, ...).
struct SmartReading {
    std::optional<SmartSnapshot> snapshot;
    std::string reason;
};

// SMART before and after one test.
struct SmartRecord {
    bool available = false;  // both readings were taken
    std::string reason = "not read";  // why not, when not available
    std::optional<SmartSnapshot> before, after;
};

// How long smartctl may take before it is killed.
constexpr int SMARTCTL_TIMEOUT_MS = 60 * 1000;

// Runs `smartctl --json -a DEVICE` (found on PATH, no shell) and parses its
// output. The timeout is the caller's only to let tests shorten it.
SmartReading smart_read(const std::string &device, int timeout_ms = SMARTCTL_TIMEOUT_MS);

// Parses smartctl's JSON output; exit_status is smartctl's exit status (a
// bit mask: bits 0 to 2 mean the data is missing or incomplete).
SmartReading smart_parse(const std::string &json_text, int exit_status);

// Both readings into a record: available only when both were taken; the
// reason is the first missing reading's.
SmartRecord smart_record_of(SmartReading before, SmartReading after);
// A record of a reading that was skipped on purpose ("--no-smart").
SmartRecord smart_record_skipped(const std::string &reason);

// The counters that grew from before to after, with [before, after]; the
// wear and spare figures of NVMe are not failure counters and never count.
std::map<std::string, std::pair<uint64_t, uint64_t>> smart_rose(const SmartRecord &smart);

// Whether a counter counts errors of the link to the drive (ATA attribute
// 199, UDMA CRC errors: the cable, the port) rather than of its medium.
bool smart_interface_counter(const std::string &key);

// What a counter counts, for a sentence: "current pending sectors (ATA attribute 197)".
std::string smart_counter_title(const std::string &key);
