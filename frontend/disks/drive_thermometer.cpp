// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/drive_thermometer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/errno_text.h"
#include "disks/sysfs_read.h"
#include "record/smartctl_run.h"

namespace {

// hwmonN folders of `dir` (N in order) that have temp1_input.
std::optional<std::string> first_hwmon_in(const std::string &dir)
{
    const std::optional<std::vector<std::string>> names = directory_names(dir);
    if (!names)
        return std::nullopt;
    std::vector<std::string> found;
    // A bare "hwmon" or a name with a tail that is no number is passed over. The sort below
    // dereferences parse_u64 of each name kept, so this check must stay.
    for (const std::string &name : *names)
        if (name.starts_with("hwmon") && name.size() > 5 && parse_u64(name.substr(5)) &&
            path_exists(dir + "/" + name + "/temp1_input"))
            found.push_back(name);
    if (found.empty())
        return std::nullopt;
    // By number, not by text: hwmon2 comes before hwmon10, which a plain string sort would turn
    // round.
    std::sort(found.begin(), found.end(), [](const std::string &a, const std::string &b) {
        return *parse_u64(a.substr(5)) < *parse_u64(b.substr(5));
    });
    return dir + "/" + found.front();
}

// A millidegree attribute ("-5000\n", "36850\n") in whole degrees, rounded.
std::optional<int> read_millidegrees(const std::string &path)
{
    const std::optional<std::string> text = read_attr_text(path);
    if (!text || text->empty() || text->size() > 12)
        return std::nullopt;
    // The sign is taken off first because parse_u64 reads digits only.
    const bool negative = (*text)[0] == '-';
    const std::optional<uint64_t> magnitude = parse_u64(negative ? text->substr(1) : *text);
    // At most 1000000 millidegrees, that is 1000 degrees, so the cast to int below cannot
    // overflow.
    if (!magnitude || *magnitude > 1000u * 1000u)
        return std::nullopt;
    // Rounded on the magnitude, so halves go away from zero on both sides: 36850 gives 37350 /
    // 1000 = 37, and -1500 gives 2000 / 1000 = 2, returned as -2.
    const int degrees = static_cast<int>((*magnitude + 500) / 1000);
    return negative ? -degrees : degrees;
}

// A limit or reading that is missing, not an integer or outside -273 to 1000 counts as unknown.
// The range is checked in 64 bits, before the value is narrowed to int.
std::optional<int> degrees_of(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    const int64_t value = it->get<int64_t>();
    if (value < -273 || value > 1000)
        return std::nullopt;
    return static_cast<int>(value);
}

TemperatureSample from_hwmon(const std::string &hwmon)
{
    TemperatureSample sample;
    sample.celsius = read_millidegrees(hwmon + "/temp1_input");
    if (!sample.celsius) {
        sample.trouble = hwmon + "/temp1_input cannot be read: " + errno_text(errno);
        return sample;
    }
    sample.source = "hwmon";
    // The limits are optional: a drive without these files still gives a good sample, with the
    // limit left unset.
    sample.warning_celsius = read_millidegrees(hwmon + "/temp1_max");
    sample.critical_celsius = read_millidegrees(hwmon + "/temp1_crit");
    return sample;
}

}  // namespace

// Only finds the folder and reads no temperature; drive_temperature does that from the result. An
// empty hwmon is no error but sends that function to smartctl, for which device is kept in every
// case.
DriveThermometer drive_thermometer(const InventoryRoots &roots, const std::string &disk_name,
                                   const std::string &device)
{
    DriveThermometer thermometer;
    thermometer.device = device;
    // The name becomes one part of a path: a slash or a leading dot ("..") could lead out of the
    // block folder.
    if (disk_name.empty() || disk_name.find('/') != std::string::npos || disk_name[0] == '.')
        return thermometer;
    const std::string parent = roots.sys + "/block/" + disk_name + "/device";
    // drivetemp's sits in the SCSI device's hwmon/ folder; the nvme driver's
    // is the controller's own child (a class device under a class device);
    // under native multipath the disk's device is the subsystem, whose
    // controllers are nvmeN.
    std::optional<std::string> found = first_hwmon_in(parent + "/hwmon");
    if (!found)
        found = first_hwmon_in(parent);
    if (!found) {
        const std::optional<std::vector<std::string>> names = directory_names(parent);
        for (size_t i = 0; !found && names && i < names->size(); ++i)
            if ((*names)[i].starts_with("nvme"))
                found = first_hwmon_in(parent + "/" + (*names)[i]);
    }
    thermometer.hwmon = found.value_or("");
    return thermometer;
}

TemperatureSample temperature_from_smartctl_json(const std::string &text)
{
    TemperatureSample sample;
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object and so ends in the trouble text below.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    const auto temperature = doc.is_object() ? doc.find("temperature") : doc.end();
    if (!doc.is_object() || temperature == doc.end() || !temperature->is_object()) {
        sample.trouble = "smartctl gives no temperature for it";
        return sample;
    }
    sample.celsius = degrees_of(*temperature, "current");
    if (!sample.celsius) {
        sample.trouble = "smartctl gives no temperature for it";
        return sample;
    }
    sample.source = "smart";
    sample.warning_celsius = degrees_of(*temperature, "op_limit_max");
    sample.critical_celsius = degrees_of(*temperature, "limit_max");
    // drive_trip stands in only when limit_max is absent or unusable; when both are given,
    // limit_max wins.
    if (!sample.critical_celsius)
        sample.critical_celsius = degrees_of(*temperature, "drive_trip");
    return sample;
}

TemperatureSample drive_temperature(const DriveThermometer &thermometer, bool smart, int smartctl_timeout_ms)
{
    // A drive with an hwmon folder is read there alone: if that reading fails, the sample carries
    // the trouble and smartctl is not asked.
    if (!thermometer.hwmon.empty())
        return from_hwmon(thermometer.hwmon);
    TemperatureSample none;
    if (!smart) {
        none.trouble = "it has no hwmon temperature, and SMART is not read (--no-smart)";
        return none;
    }
    const SmartctlRun run = smartctl_run({"--json", "-A"}, thermometer.device, smartctl_timeout_ms);
    // A run that did not complete has its own reason in failure; its output is not parsed.
    if (!run.completed) {
        none.trouble = "it has no hwmon temperature, and " + run.failure;
        return none;
    }
    TemperatureSample sample = temperature_from_smartctl_json(run.output);
    // The parser knows only smartctl's text, so the missing hwmon is added here, where both
    // sources are known to have given nothing.
    if (!sample.celsius)
        sample.trouble = "it has no hwmon temperature, and " + sample.trouble;
    return sample;
}
