// SPDX-License-Identifier: GPL-2.0-or-later
// A drive's temperature from fixture sysfs trees (drivetemp's hwmon under
// the SCSI device, the nvme driver's under the controller) and, where there
// is none, from a stand-in smartctl; its readings folded into the record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "disks/drive_thermometer.h"
#include "record/temperature_record.h"
#include "report_support.h"

namespace {

namespace fs = std::filesystem;
using report_test::smartctl_fixture;
using report_test::SmartctlStandIn;

// A sysfs root of its own, /tmp/vardo-rig-sys-PID-*, removed after the test.
class FixtureSys {
public:
    // mkdtemp writes the folder's final name over the X's, so it needs a writable string. If it
    // fails, the constructor throws and the destructor does not run, so nothing is removed.
    FixtureSys()
    {
        std::string tmpl = "/tmp/vardo-rig-sys-" + std::to_string(getpid()) + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
    }
    ~FixtureSys() { fs::remove_all(root_); }
    // `relative` under the root, with its folders.
    void write(const std::string &relative, const std::string &text) const
    {
        // Folders that exist already are no error, so several files can be written into one hwmon
        // folder.
        const fs::path path = root_ + "/" + relative;
        fs::create_directories(path.parent_path());
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before a thermometer reads it.
        std::ofstream(path) << text;
    }
    // Only the sysfs root is changed; the other roots keep their defaults.
    InventoryRoots roots() const
    {
        InventoryRoots r;
        r.sys = root_;
        return r;
    }

private:
    std::string root_;
};

TEST(DriveTemperature, FromTheDrivesHwmon)
{
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<int> celsius, warning, critical;
        const char *source;
    };
    // The files hold thousandths of a degree, rounded to the nearest degree: 36850 gives 37 and
    // 84850 gives 85. temp1_max becomes the warning limit and temp1_crit the critical one. The
    // folders are ordered by number and not as text, so hwmon9 comes before hwmon10, and hwmon1 is
    // passed over because it has no temperature file.
    const Case cases[] = {
        {"SATA: drivetemp under the SCSI device",
         {{"block/sda/device/hwmon/hwmon3/temp1_input", "36850\n"},
          {"block/sda/device/hwmon/hwmon3/temp1_crit", "70000\n"},
          {"block/sda/device/hwmon/hwmon3/temp1_max", "60000\n"}},
         37, 60, 70, "hwmon"},
        {"NVMe: the controller's own hwmon",
         {{"block/sda/device/hwmon2/temp1_input", "-5000\n"}, {"block/sda/device/hwmon2/temp1_crit", "84850\n"}},
         -5, std::nullopt, 85, "hwmon"},
        {"NVMe multipath: a controller of the subsystem",
         {{"block/sda/device/nvme1/hwmon4/temp1_input", "41000\n"}},
         41, std::nullopt, std::nullopt, "hwmon"},
        {"the lowest hwmon number with a temperature",
         {{"block/sda/device/hwmon/hwmon10/temp1_input", "50000\n"},
          {"block/sda/device/hwmon/hwmon9/temp1_input", "40000\n"},
          {"block/sda/device/hwmon/hwmon1/name", "no temperature here\n"}},
         40, std::nullopt, std::nullopt, "hwmon"},
        {"a temperature that is not a number",
         {{"block/sda/device/hwmon/hwmon3/temp1_input", "hot\n"}},
         std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case, or the files of an earlier case would be found again.
        FixtureSys sys;
        for (const auto &[path, text] : c.files)
            sys.write(path, text);
        const DriveThermometer thermometer = drive_thermometer(sys.roots(), "sda", "/dev/sda");
        // Holds for the "hot" case too: the folder is chosen because the file is there, and its
        // content is judged only at the reading.
        EXPECT_FALSE(thermometer.hwmon.empty());
        // With false smartctl is not to be asked, so a temperature can come from the hwmon files
        // alone.
        const TemperatureSample sample = drive_temperature(thermometer, false, 1000);
        EXPECT_EQ(sample.celsius, c.celsius);
        EXPECT_EQ(sample.warning_celsius, c.warning);
        EXPECT_EQ(sample.critical_celsius, c.critical);
        EXPECT_STREQ(sample.source, c.source);
        // Trouble and temperature exclude each other: exactly one of them is given.
        EXPECT_EQ(sample.trouble.empty(), c.celsius.has_value()) << sample.trouble;
    }
}

// No hwmon: smartctl --json -A, once per reading; none without SMART.
TEST(DriveTemperature, FromSmartWhereTheDriveHasNoHwmon)
{
    struct Case {
        const char *fixture;
        int status;
        std::optional<int> celsius, critical;
        const char *trouble;
    };
    const Case cases[] = {
        {"ata-healthy.json", 0, 32, std::nullopt, ""},
        {"scsi-healthy.json", 0, 34, 68, ""},  // its drive trip temperature
        {"nvme-healthy.json", 0, 36, std::nullopt, ""},
        {"loop-no-smart.json", 1, std::nullopt, std::nullopt,
         "it has no hwmon temperature, and smartctl gives no temperature for it"},
    };
    // One tree serves all cases: the drive exists in it but has no hwmon folder, which forces the
    // way through smartctl.
    FixtureSys sys;
    sys.write("block/sdv/device/model", "DISK\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        SmartctlStandIn smartctl({{smartctl_fixture(c.fixture), c.status}});
        report_test::PathPrepended path(smartctl.dir());
        const DriveThermometer thermometer = drive_thermometer(sys.roots(), "sdv", "/dev/sdv");
        EXPECT_EQ(thermometer.hwmon, "");
        const TemperatureSample sample = drive_temperature(thermometer, true, 10000);
        EXPECT_EQ(sample.celsius, c.celsius);
        EXPECT_EQ(sample.critical_celsius, c.critical);
        EXPECT_EQ(sample.trouble, c.trouble);
        EXPECT_EQ(smartctl.last_args(), (std::vector<std::string>{"--json", "-A", "/dev/sdv"}));

        const TemperatureSample without = drive_temperature(thermometer, false, 10000);
        EXPECT_FALSE(without.celsius);
        EXPECT_EQ(without.trouble, "it has no hwmon temperature, and SMART is not read (--no-smart)");
        // Still 1 after two readings: finding the thermometer and the reading with SMART off have
        // both started no smartctl.
        EXPECT_EQ(smartctl.calls(), 1) << "smartctl asked with --no-smart";
    }
}

TEST(DriveTemperature, SmartctlLimitsAndNothingMadeUp)
{
    struct Case {
        const char *json;
        std::optional<int> celsius, warning, critical;
    };
    // limit_max comes before drive_trip, so the first case gives 65 and not 70; drive_trip is used
    // only where limit_max is missing. A current value of 4500 is dropped as impossible and not
    // cut to some limit, and the text "45" is not turned into a number.
    const Case cases[] = {
        {R"({"temperature":{"current":45,"op_limit_max":60,"limit_max":65,"drive_trip":70}})", 45, 60, 65},
        {R"({"temperature":{"current":45,"drive_trip":70}})", 45, std::nullopt, 70},
        {R"({"temperature":{"current":4500}})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"temperature":{"current":"45"}})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"temperature":45})", std::nullopt, std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const TemperatureSample sample = temperature_from_smartctl_json(c.json);
        EXPECT_EQ(sample.celsius, c.celsius);
        EXPECT_EQ(sample.warning_celsius, c.warning);
        EXPECT_EQ(sample.critical_celsius, c.critical);
    }
}

// Readings every minute for an hour and a half: a point each 10 minutes,
// the lowest and highest, and the minutes at or above each limit counted
// from the reading that was there.
TEST(TemperatureRecord, ReadingsFoldIntoTheSeriesTheExtremesAndTheTimeAboveTheLimits)
{
    // The limits are set before the first reading is noted, because the time above them is added
    // up reading by reading.
    TemperatureRecord rec;
    rec.warning_celsius = 60;
    rec.critical_celsius = 70;
    std::vector<int> readings;
    // Rises from 40 to 69 in minutes 0 to 29, stays at 72 in minutes 30 to 39, and is 50 from
    // minute 40 to 90: 91 readings in all.
    for (int minute = 0; minute <= 90; ++minute)
        readings.push_back(minute < 30 ? 40 + minute : minute < 40 ? 72 : 50);
    for (size_t minute = 0; minute < readings.size(); ++minute)
        temperature_note(rec, 60.0 * static_cast<double>(minute), readings[minute]);
    EXPECT_EQ(rec.min_celsius, 40);
    EXPECT_EQ(rec.max_celsius, 72);
    EXPECT_EQ(rec.last_celsius, 50);
    // Points at minutes 0, 10 and so on up to 90, with both ends counted, make 10. The loop below
    // indexes by this size, so a wrong one ends the test.
    ASSERT_EQ(rec.series.size(), 10u);
    for (size_t i = 0; i < rec.series.size(); ++i) {
        EXPECT_EQ(rec.series[i].seconds, 600.0 * static_cast<double>(i));
        EXPECT_EQ(rec.series[i].celsius, readings[10 * i]);
    }
    // At or above 60 from minute 20 to 40, above 70 from minute 30 to 40.
    EXPECT_DOUBLE_EQ(rec.seconds_above_warning, 20 * 60.0);
    // Each gap counts by the reading at its start: the readings of 72 at minutes 30 to 39 start
    // ten gaps of 60 s, which makes 600 s. The reading of 50 at minute 40 ends the count.
    EXPECT_DOUBLE_EQ(rec.seconds_above_critical, 10 * 60.0);
}

// Pausing and going on have different thresholds so that a drive hovering at its limit does not
// switch back and forth. With a limit of 70 it pauses from 70 and may go on from 65 down; at 66
// neither holds, so a paused test stays paused and a running one runs on.
TEST(TemperatureRecord, PausedAtTheLimitGoingOnOnlyFiveDegreesBelowIt)
{
    TemperatureRecord rec;
    struct Case {
        int celsius;
        bool pause, resume;
    };
    rec.critical_celsius = 70;
    for (const Case c : {Case{69, false, false}, Case{70, true, false}, Case{66, false, false},
                         Case{65, false, true}, Case{-10, false, true}}) {
        SCOPED_TRACE(c.celsius);
        EXPECT_EQ(temperature_calls_for_pause(rec, c.celsius), c.pause);
        EXPECT_EQ(temperature_allows_resume(rec, c.celsius), c.resume);
    }
    rec.critical_celsius.reset();  // a drive that gives no limit is never paused
    EXPECT_FALSE(temperature_calls_for_pause(rec, 200));
}

}  // namespace
