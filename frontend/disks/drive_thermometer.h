// SPDX-License-Identifier: GPL-2.0-or-later
// A drive's temperature: from the kernel's hwmon of the drive (drivetemp
// for SATA and SAS disks, under the SCSI device: device/hwmon/hwmonN; the
// nvme driver's, under the controller: device/hwmonN), or, where it has
// none, from smartctl --json -A (temperature.current), through the one
// runner of smartctl.
#pragma once

#include <optional>
#include <string>

#include "disks/disk_inventory.h"

struct DriveThermometer {
    std::string hwmon;   // the drive's hwmon folder (temp1_input in it); "" when it has none
    std::string device;  // its node, for smartctl where it has no hwmon
};

struct TemperatureSample {
    std::optional<int> celsius;
    // The drive's own limits: hwmon temp1_max and temp1_crit; smartctl's
    // op_limit_max (warning) and limit_max or drive_trip (critical).
    std::optional<int> warning_celsius;
    std::optional<int> critical_celsius;
    const char *source = "";  // "hwmon" or "smart" when celsius is set
    std::string trouble;      // why there is none
};

// The drive's hwmon found through /sys/block/NAME/device of roots.sys.
DriveThermometer drive_thermometer(const InventoryRoots &roots, const std::string &disk_name,
                                   const std::string &device);

// One reading. Without hwmon it asks smartctl when smart is true (up to
// smartctl_timeout_ms), else it has none.
TemperatureSample drive_temperature(const DriveThermometer &thermometer, bool smart, int smartctl_timeout_ms);

// smartctl's JSON (of -A) read for the temperature and the drive's limits.
TemperatureSample temperature_from_smartctl_json(const std::string &text);
