// SPDX-License-Identifier: GPL-2.0-or-later
// SMART before and after: smartctl's JSON read into the counters that
// predict a failure, smartctl run without a shell and given up when it
// hangs, and what the drive's own findings do to the verdict.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "writers/report_outputs.h"
#include "report_support.h"
#include "record/smart_snapshot.h"
#include "record/verdict.h"

namespace {

using report_test::recorded_test;
using report_test::smartctl_fixture;
using report_test::smartctl_fixture_with;
using report_test::SmartctlStandIn;
using Counters = std::map<std::string, uint64_t>;

// One row pairs a recorded smartctl output with the exit status handed to the parser beside it, so
// the two are tested as one input. An unset passed or power_on_hours would mean that the parser
// must leave that value unset too.
struct ParseCase {
    const char *fixture;
    int exit_status;
    const char *protocol;
    const char *model;
    std::optional<bool> passed;
    std::optional<uint64_t> power_on_hours;
    Counters counters;  // a subset of what must be read
};

// The failing drive's exit status shows that a nonzero status alone does not discard a reading.
// smartctl's status is a bit mask: 216 is 128 + 64 + 16 + 8, so the three lowest bits, which mean
// that the command itself went wrong, are clear and a snapshot is still expected.
TEST(SmartParse, RecordedDrivesGiveTheirCounters)
{
    const ParseCase cases[] = {
        {"ata-healthy.json", 0, "ATA", "WDC WD140EDFZ-11A0VA0", true, 1730,
         {{"ata_5", 0}, {"ata_197", 0}, {"ata_198", 0}, {"ata_199", 0}}},
        {"ata-failing.json", 216, "ATA", "Hitachi HDS721050DLE630", false, 65592,
         {{"ata_5", 1975}, {"ata_197", 8}}},
        {"nvme-healthy.json", 0, "NVMe", "INTEL SSDPEKNW010T8", true, 2401,
         {{"nvme_critical_warning", 0}, {"nvme_media_errors", 0}, {"nvme_available_spare", 100},
          {"nvme_percentage_used", 0}}},
        {"nvme-media-errors.json", 0, "NVMe", "Samsung SSD 970 EVO 500GB", true, 12798,
         {{"nvme_media_errors", 7}, {"nvme_percentage_used", 3}}},
        {"scsi-healthy.json", 0, "SCSI", "SEAGATE ST4000NM0043", true, 43549, {{"scsi_grown_defects", 56}}},
    };
    for (const ParseCase &c : cases) {
        const SmartReading r = smart_parse(smartctl_fixture(c.fixture), c.exit_status);
        // Fatal because the lines below dereference the snapshot; it ends the whole test, so the
        // rows after a failing one are not tried.
        ASSERT_TRUE(r.snapshot) << c.fixture << ": " << r.reason;
        EXPECT_EQ(r.snapshot->protocol, c.protocol) << c.fixture;
        EXPECT_EQ(r.snapshot->model, c.model) << c.fixture;
        EXPECT_EQ(r.snapshot->health_passed, c.passed) << c.fixture;
        EXPECT_EQ(r.snapshot->power_on_hours, c.power_on_hours) << c.fixture;
        // A counter missing from the snapshot makes at() throw and fails the test, while counters
        // that the row does not name are ignored.
        for (const auto &[key, value] : c.counters)
            EXPECT_EQ(r.snapshot->counters.at(key), value) << c.fixture << " " << key;
    }
    // The snapshot is dereferenced below without a check of its own: the loop has already asserted
    // one for this same fixture and status.
    const SmartReading ata = smart_parse(smartctl_fixture("ata-healthy.json"), 0);
    EXPECT_EQ(ata.snapshot->serial, "9RK1XXXX");
    EXPECT_EQ(ata.snapshot->firmware, "81.00A81");
    EXPECT_EQ(ata.snapshot->temperature_celsius, 32);
    // Asks for absence, not for zero: a counter the drive lacks must stay distinguishable from one
    // that reads 0.
    EXPECT_EQ(ata.snapshot->counters.count("ata_187"), 0u);  // not reported by this drive
    // NAA 5, OUI 0x000cca, id 0x264eb01d7: as the kernel writes a wwid.
    EXPECT_EQ(ata.snapshot->wwn, "naa.5000cca264eb01d7");
    EXPECT_EQ(smart_parse(smartctl_fixture("nvme-healthy.json"), 0).snapshot->wwn, std::nullopt);
}

// A model or serial made only of blanks counts as not given and is replaced. A value that sysfs
// did give stays even where SMART knows more: the shorter "WDC WD140EDFZ-11A" is not extended to
// "WDC WD140EDFZ-11A0VA0".
TEST(SmartIdentity, FillsOnlyWhatSysfsDidNotGive)
{
    const SmartReading ata = smart_parse(smartctl_fixture("ata-healthy.json"), 0);
    const struct {
        const char *what;
        std::string model;
        std::optional<std::string> serial, wwn;
        std::string want_model;
        std::optional<std::string> want_serial, want_wwn;
    } cases[] = {
        {"nothing from sysfs", "", std::nullopt, std::nullopt, "WDC WD140EDFZ-11A0VA0", "9RK1XXXX",
         "naa.5000cca264eb01d7"},
        {"a blank model and serial", "    ", "  ", std::nullopt, "WDC WD140EDFZ-11A0VA0", "9RK1XXXX",
         "naa.5000cca264eb01d7"},
        {"all from sysfs", "WDC WD140EDFZ-11A", "SYSFS-1", "naa.5000cca200000001", "WDC WD140EDFZ-11A", "SYSFS-1",
         "naa.5000cca200000001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DiskRecord rec;
        rec.device.model = c.model;
        rec.device.serial = c.serial;
        rec.device.wwn = c.wwn;
        // Only the first reading holds a snapshot, the second being empty, so the identity has to
        // come from the reading before the test. The record must be in place before the next call,
        // which takes its values from it.
        rec.smart = smart_record_of(ata, {});
        record_identity_from_smart(rec);
        EXPECT_EQ(rec.device.model, c.want_model);
        EXPECT_EQ(rec.device.serial, c.want_serial);
        EXPECT_EQ(rec.device.wwn, c.want_wwn);
    }
}

// Statuses 1, 2 and 4 are the three low bits of smartctl's mask, the ones that yield no snapshot
// here. The expected reason is smartctl's own message where there is one, then the bare exit
// status, and for text that is not JSON a note about the version needed.
TEST(SmartParse, NoDataGivesSmartctlsOwnReason)
{
    const std::tuple<std::string, int, std::string> cases[] = {
        {smartctl_fixture("loop-no-smart.json"), 1, "/dev/loop0: Unable to detect device type"},
        {smartctl_fixture("open-failed.json"), 2, "Smartctl open device: /dev/sdz failed: No such device"},
        // The exit status in the JSON counts even when the process said 0.
        {smartctl_fixture("open-failed.json"), 0, "Smartctl open device: /dev/sdz failed: No such device"},
        {R"({"smartctl": {"exit_status": 4}})", 4, "smartctl exit status 4"},
        {"smartctl 6.6 2016-05-31 r4324\n=== START OF INFORMATION SECTION ===\n", 0,
         "smartctl gave no JSON output (exit status 0; smartctl 7.0 or later is needed)"},
    };
    for (const auto &[text, status, reason] : cases) {
        const SmartReading r = smart_parse(text, status);
        EXPECT_FALSE(r.snapshot) << reason;
        EXPECT_EQ(r.reason, reason);
    }
}

TEST(SmartParse, ValuesOfTheWrongTypeAreUnknownNotFatal)
{
    // Each field has a valid name and an unusable value: a negative hour count, a string for a
    // boolean, an array for an object. In the attribute table the string "12" and the bare 3 come
    // before a good entry, so the parser must skip them and go on to reach attribute 197.
    const SmartReading r = smart_parse(R"({"device": {"protocol": 7}, "model_name": ["x"],
        "power_on_time": {"hours": -3}, "smart_status": {"passed": "yes"},
        "ata_smart_attributes": {"table": [{"id": 5, "raw": {"value": "12"}}, 3, {"id": 197, "raw": {"value": 2}}]},
        "nvme_smart_health_information_log": [1, 2]})",
                                       0);
    ASSERT_TRUE(r.snapshot);
    // An unknown protocol is an empty string, whereas the model, hours and health below are left
    // unset.
    EXPECT_EQ(r.snapshot->protocol, "");
    EXPECT_FALSE(r.snapshot->model);
    EXPECT_FALSE(r.snapshot->power_on_hours);
    EXPECT_FALSE(r.snapshot->health_passed);
    // Compares the whole map, so an ata_5 entry stored as 0 for the unusable "12" would fail here.
    EXPECT_EQ(r.snapshot->counters, (Counters{{"ata_197", 2}}));
}

// smart_read against a stand-in first on the PATH, before and after a clean
// surface test, as the unattended run does.
struct BeforeAfterCase {
    const char *name;
    // Replies in call order. A row with a single answer gets it for both readings, so nothing can
    // rise between them.
    std::vector<SmartctlStandIn::Answer> answers;
    Verdict verdict;
    // Counter key to its values before and after; empty when no rise counts, as for NVMe wear
    // going from 0 to 1.
    std::map<std::string, std::pair<uint64_t, uint64_t>> rose;
    const char *reason_part;  // in one of the verdict's reasons
};

// The surface is clean in each row, so SMART alone moves the verdict. Pending sectors going from 0
// to 8 make it failing and interface errors from 0 to 9 only weak; when both rise, failing wins.
// Twelve reallocated sectors that do not change are still weak, although nothing rose.
TEST(SmartRead, BeforeAndAfterDecideWithTheSurface)
{
    const std::string ata = smartctl_fixture("ata-healthy.json");
    const std::string nvme = smartctl_fixture("nvme-healthy.json");
    const BeforeAfterCase cases[] = {
        {"healthy ATA twice", {{ata, 0}, {ata, 0}}, Verdict::healthy, {}, "without error"},
        {"pending sectors rose",
         {{ata, 0}, {smartctl_fixture_with("ata-healthy.json", {{"ata_197", 8}}), 0}},
         Verdict::failing, {{"ata_197", {0, 8}}},
         "SMART: current pending sectors (ATA attribute 197) rose from 0 to 8 during the test."},
        {"NVMe media errors rose",
         {{nvme, 0}, {smartctl_fixture_with("nvme-healthy.json", {{"nvme_media_errors", 3}}), 0}},
         Verdict::failing, {{"nvme_media_errors", {0, 3}}}, "NVMe media errors rose from 0 to 3"},
        {"NVMe wear is no failure",
         {{nvme, 0}, {smartctl_fixture_with("nvme-healthy.json", {{"nvme_percentage_used", 1}}), 0}},
         Verdict::healthy, {}, "without error"},
        {"health failed", {{smartctl_fixture("ata-failing.json"), 216}}, Verdict::failing, {},
         "overall health assessment is failed"},
        {"reallocated sectors that stayed",
         {{smartctl_fixture_with("ata-healthy.json", {{"ata_5", 12}}), 0}}, Verdict::weak, {},
         "SMART: 12 reallocated sectors (ATA attribute 5)."},
        {"cannot open", {{smartctl_fixture("open-failed.json"), 2}}, Verdict::healthy, {}, "without error"},
        // The link's counter sends the admin to the cable, not the drive back.
        {"interface errors rose",
         {{ata, 0}, {smartctl_fixture_with("ata-healthy.json", {{"ata_199", 9}}), 0}},
         Verdict::weak, {{"ata_199", {0, 9}}},
         "SMART: interface errors rose (check the cable or the port): interface CRC errors (ATA attribute 199) "
         "rose from 0 to 9 during the test."},
        {"interface errors and pending sectors rose",
         {{ata, 0}, {smartctl_fixture_with("ata-healthy.json", {{"ata_199", 9}, {"ata_197", 2}}), 0}},
         Verdict::failing, {{"ata_199", {0, 9}}, {"ata_197", {0, 2}}}, "pending sectors (ATA attribute 197) rose"},
    };
    for (const BeforeAfterCase &c : cases) {
        SCOPED_TRACE(c.name);
        SmartctlStandIn smartctl(c.answers);
        report_test::PathPrepended path(smartctl.dir());
        auto rec = recorded_test(16 * 65536, {});
        SmartReading before = smart_read("/dev/sdv");
        SmartReading after = smart_read("/dev/sdv");
        rec->smart = smart_record_of(std::move(before), std::move(after));

        // Holds for the "cannot open" row as well: smart_read itself does not remember an earlier
        // failure.
        EXPECT_EQ(smartctl.calls(), 2);
        EXPECT_EQ(smartctl.last_args(), (std::vector<std::string>{"--json", "-a", "/dev/sdv"}));
        EXPECT_EQ(smart_rose(rec->smart), c.rose);
        const VerdictResult v = verdict_of(*rec);
        EXPECT_EQ(v.verdict, c.verdict) << verdict_name(v.verdict);
        // One matching reason is enough; a verdict may carry others beside it.
        bool said = false;
        for (const std::string &reason : v.reasons)
            said = said || reason.find(c.reason_part) != std::string::npos;
        EXPECT_TRUE(said) << c.reason_part << " not in " << ::testing::PrintToString(v.reasons);
    }
}

TEST(SmartRead, WhatCannotBeReadIsNotAvailableWithItsReason)
{
    {
        SmartctlStandIn smartctl({{smartctl_fixture("open-failed.json"), 2}});
        report_test::PathPrepended path(smartctl.dir());
        // The order in which these two arguments are evaluated does not matter, since both
        // readings get the same answer.
        const SmartRecord smart = smart_record_of(smart_read("/dev/sdz"), smart_read("/dev/sdz"));
        EXPECT_FALSE(smart.available);
        EXPECT_EQ(smart.reason, "Smartctl open device: /dev/sdz failed: No such device");
    }
    {
        // A device argument is one argument, whatever it holds.
        SmartctlStandIn smartctl({{smartctl_fixture("ata-healthy.json"), 0}});
        report_test::PathPrepended path(smartctl.dir());
        EXPECT_TRUE(smart_read("/dev/disk/by-id/x y;$(touch z)").snapshot);
        EXPECT_EQ(smartctl.last_args(), (std::vector<std::string>{"--json", "-a", "/dev/disk/by-id/x y;$(touch z)"}));
        // A name with a leading dash would be taken by smartctl for an option, so it is expected
        // to arrive as a path, "./-x".
        EXPECT_TRUE(smart_read("-x").snapshot);
        EXPECT_EQ(smartctl.last_args(), (std::vector<std::string>{"--json", "-a", "./-x"}));
    }
    {
        std::string empty = "/tmp/vardo-rig-smartctl-" + std::to_string(getpid()) + "-none";
        ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned.
        const char *old = getenv("PATH");
        const std::string saved = old ? old : "";
        // Replaces PATH instead of prepending to it, so that a smartctl installed on the machine
        // cannot be found.
        setenv("PATH", empty.c_str(), 1);
        const SmartReading r = smart_read("/dev/sdv");
        setenv("PATH", saved.c_str(), 1);
        rmdir(empty.c_str());
        EXPECT_FALSE(r.snapshot);
        EXPECT_EQ(r.reason, "smartctl not found");
    }
}

TEST(SmartRead, AHangingSmartctlIsKilledAfterTheTimeout)
{
    SmartctlStandIn smartctl({{smartctl_fixture("ata-healthy.json"), 0}});
    smartctl.hang();
    report_test::PathPrepended path(smartctl.dir());
    const auto start = std::chrono::steady_clock::now();
    // The second argument is the timeout, short enough to run out well within the 30 seconds
    // allowed below.
    const SmartReading r = smart_read("/dev/sdv", 300);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.snapshot);
    EXPECT_EQ(r.reason, "smartctl timed out");
    EXPECT_LT(seconds, 30) << "waited for the stand-in's sleep instead of killing it";

    std::ifstream pid_file(smartctl.pid_path());
    pid_t pid = 0;
    pid_file >> pid;
    // Stays 0 when the file is missing or unreadable. The check must be fatal, because kill(0, 0)
    // addresses the test's own process group and would succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still exists as a zombie, so ESRCH shows that smart_read also reaped it.
    EXPECT_EQ(kill(pid, 0), -1) << "the hanging smartctl is still there";
    EXPECT_EQ(errno, ESRCH);
}

// What the unattended run does around a test: a drive that did not answer
// the first time is not asked again, and --no-smart asks nothing.
TEST(SmartRead, AroundATestOrNoneWithNoSmart)
{
    SmartctlStandIn smartctl({{smartctl_fixture("ata-healthy.json"), 0}});
    report_test::PathPrepended path(smartctl.dir());
    ReportOutputs outputs;
    const SmartRecord read = report_smart_after(outputs, "/dev/sda", report_smart_before(outputs, "/dev/sda"));
    EXPECT_TRUE(read.available);
    EXPECT_EQ(smartctl.calls(), 2);

    // A failed first reading made by hand; its reason must come through unchanged into the record.
    const SmartRecord unanswered =
        report_smart_after(outputs, "/dev/sda", {std::nullopt, "smartctl timed out"});
    EXPECT_FALSE(unanswered.available);
    EXPECT_EQ(unanswered.reason, "smartctl timed out");
    EXPECT_EQ(smartctl.calls(), 2);

    // From here on both helpers must leave the drive alone, and the record says why instead of
    // looking like a failed read.
    outputs.smart = false;
    const SmartRecord skipped = report_smart_after(outputs, "/dev/sda", report_smart_before(outputs, "/dev/sda"));
    EXPECT_FALSE(skipped.available);
    EXPECT_EQ(skipped.reason, "not read (--no-smart)");
    EXPECT_FALSE(skipped.before);
    EXPECT_EQ(smartctl.calls(), 2);
}

}  // namespace
