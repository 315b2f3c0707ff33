// SPDX-License-Identifier: GPL-2.0-or-later
// The metrics file of hand-made records: the series and their values, the
// merge that keeps other disks and tests, the file's writing, and promtool's
// lint over the result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "writers/metrics_prom.h"
#include "writers/report_outputs.h"
#include "metrics_support.h"
#include "rig.h"

namespace {

namespace fs = std::filesystem;

// What tells one hand-made disk and test from another. record_of() turns it into a filled
// DiskRecord, and metrics_of() goes on to the metrics text, whose samples the tests then look up
// by label. A serial of std::nullopt stands for a disk that gave none; the tests treat it apart
// from an empty string when they build records, though both are published as serial="".
struct DiskFixture {
    const char *name;
    const char *model;
    std::optional<std::string> serial;
    const char *test;
};

// A finished record of 1000 blocks: 850 of 1 ms, 130 of 5 ms, 15 of 20 ms,
// 5 of 600 ms, the last of which failed with EIO; or stopped after
// blocks_done of them.
std::unique_ptr<DiskRecord> record_of(const DiskFixture &disk, uint64_t blocks_done = 1000)
{
    // The record lives on the heap and rec refers into it, so the reference and the fields stay
    // valid while the owner is moved out to the caller.
    auto owner = std::make_unique<DiskRecord>();
    DiskRecord &rec = *owner;
    rec.device.path = std::string("/dev/") + disk.name;
    rec.device.name = disk.name;
    rec.device.model = disk.model;
    rec.device.serial = disk.serial;
    rec.test = disk.test;
    rec.blocks_total = 1000;
    // The range is the full 1000 blocks also when fewer are done, so a stopped record shows as
    // unfinished rather than as a complete test of a smaller range.
    rec.end_bytes = 1000 * rec.block_bytes;
    record_start(rec);
    for (uint64_t b = 0; b < blocks_done; ++b) {
        // The times add up to 850 x 1 ms + 130 x 5 ms + 15 x 20 ms + 5 x 600 ms = 4.8 s, the sum
        // the first test expects. The blocks run in order, so a record stopped at 600 or 300 holds
        // nothing but 1 ms blocks.
        const uint64_t us = b < 850 ? 1000 : b < 980 ? 5000 : b < 995 ? 20000 : 600000;
        // The error sits on the very last block, so a record stopped earlier has no failed block
        // and its verdict comes from the interruption alone.
        const int err = b == 999 ? 5 : 0;
        record_block(rec, b, us, err);
    }
    // Any count below 1000 is handed on as an interruption; there is no way to ask for a short
    // record that ended normally.
    record_finish(rec, blocks_done < 1000);
    // End time and duration are set after record_finish(), so the fixed values are the ones that
    // stay and the expected figures do not depend on the clock. The half second here checks that
    // the fraction reaches the timestamp: 1766530000.5.
    rec.finished = {1766530000, 500000000};
    // This is the test's duration, not the sum of the block times; at 4.8 s the latter is even
    // larger. The merge test also uses 2.5 to recognise a series of the old run.
    rec.seconds = 2.5;
    return owner;
}

// With no old text the result holds this record's series alone. Passing an earlier result as
// old_text builds up a file of several disks, which is how the merge tests and the promtool test
// get theirs.
std::string metrics_of(const DiskFixture &disk, std::string_view old_text = "",
                       uint64_t blocks_done = 1000)
{
    auto rec = record_of(disk, blocks_done);
    return metrics_merge(old_text, *rec, verdict_of(*rec));
}

using Labels = std::vector<PromLabel>;

// A missing sample is reported with the whole text and then becomes NaN. NaN equals nothing and is
// near nothing, so the caller's own comparison fails as well, and the test goes on to its other
// figures instead of reading an empty optional.
double number_in(const std::string &text, const std::string &name, const Labels &labels)
{
    const std::optional<std::string> value = sample_value(text, name, labels);
    EXPECT_TRUE(value) << name << " missing in\n" << text;
    return value ? std::stod(*value) : std::nan("");
}

// The two disks differ in name, model and serial but run the same test, so whatever keeps their
// series apart in a merged file is the disk and not the test.
const DiskFixture SDB{"sdb", "WDC WD40EFRX", "WD-1234", "read"};
const DiskFixture SDC{"sdc", "ST4000", "Z1", "read"};

TEST(Metrics, SeriesHoldTheRecordsFigures)
{
    const std::string text = metrics_of(SDB);
    // sample_value() needs these labels to be included, not to be the full set, so labels such as
    // scope and wwn can be left out as long as one sample matches.
    const Labels disk = {{"device", "sdb"}, {"model", "WDC WD40EFRX"}, {"serial", "WD-1234"},
                         {"test", "read"}};
    struct Expected {
        const char *name;
        // Labels on top of the disk's own. Families with several samples per disk need them, as a
        // lookup that matches more than one sample is a failure.
        Labels extra;
        double value;
    };
    // The class counts show that a block is counted once: five blocks took 600 ms, but the failed
    // one goes to "error", leaving 4 in ">500ms", and 850 + 130 + 15 + 4 + 1 = 1000. The failed
    // block still counts in block_seconds_count and in the sum. The verdict has a sample for each
    // possible outcome, 1 for the one that holds and 0 for the others.
    const Expected expected[] = {
        {"vardo_test_last_run_timestamp_seconds", {}, 1766530000.5},
        {"vardo_test_duration_seconds", {}, 2.5},
        {"vardo_test_size_blocks", {}, 1000},
        {"vardo_test_done_blocks", {}, 1000},
        {"vardo_test_failed_blocks", {}, 1},
        {"vardo_test_class_blocks", {{"class", "<3ms"}}, 850},
        {"vardo_test_class_blocks", {{"class", "<10ms"}}, 130},
        {"vardo_test_class_blocks", {{"class", "<50ms"}}, 15},
        {"vardo_test_class_blocks", {{"class", "<150ms"}}, 0},
        {"vardo_test_class_blocks", {{"class", ">500ms"}}, 4},
        {"vardo_test_class_blocks", {{"class", "error"}}, 1},
        {"vardo_test_class_blocks", {{"class", "mismatch"}}, 0},
        {"vardo_test_bytes_per_second", {}, 1000 * 65536 / 2.5},
        {"vardo_test_block_seconds_count", {}, 1000},
        {"vardo_test_block_seconds_sum", {}, 4.8},
        {"vardo_test_verdict", {{"verdict", "failing"}}, 1},
        {"vardo_test_verdict", {{"verdict", "healthy"}}, 0},
        {"vardo_test_verdict", {{"verdict", "weak"}}, 0},
        {"vardo_test_verdict", {{"verdict", "interrupted"}}, 0},
        // No block waited 10 s or more.
        {"vardo_test_longest_no_answer_seconds", {}, 0},
        {"vardo_test_longest_no_answer_lba", {}, -1},
    };
    for (const Expected &e : expected) {
        // A fresh copy for each row; appending to disk itself would carry one row's class or
        // verdict into the next lookup.
        Labels labels = disk;
        labels.insert(labels.end(), e.extra.begin(), e.extra.end());
        EXPECT_DOUBLE_EQ(number_in(text, e.name, labels), e.value) << e.name;
    }
    // The histogram's figures are within 1/32 of the true block times.
    const struct {
        // With 1000 blocks in order of time the 500th lies among the 850 of 1 ms, the 900th among
        // those up to 980 (5 ms), the 990th among those up to 995 (20 ms) and the 999th in the
        // last five (600 ms).
        const char *quantile;
        double seconds;
    } quantiles[] = {{"0.5", 0.001}, {"0.9", 0.005}, {"0.99", 0.02}, {"0.999", 0.6}};
    for (const auto &q : quantiles) {
        Labels labels = disk;
        labels.push_back({"quantile", q.quantile});
        // The tolerance grows with the value: about 0.03 ms at 1 ms, but 18.75 ms at 600 ms.
        EXPECT_NEAR(number_in(text, "vardo_test_block_seconds", labels), q.seconds, q.seconds / 32)
            << q.quantile;
    }
    // By Prometheus convention the suffix _total marks a counter, which only rises. These figures
    // describe the last run and may be lower after the next one.
    EXPECT_EQ(text.find("_total"), std::string::npos) << "no counter here";
}

TEST(Metrics, TheReadBackHasItsOwnCounts)
{
    // Without a read-back the families are absent altogether, not present with zeros, so a reader
    // can tell "not asked for" from "nothing found".
    EXPECT_EQ(metrics_of(SDB).find("vardo_verify_"), std::string::npos) << "no read-back was asked for";
    auto rec = record_of({"sdb", "WDC WD40EFRX", "WD-1234", "write-zeros"});
    // Set before the read-back starts, since record_of() leaves it off and the record otherwise
    // describes a test without one.
    rec->verify = true;
    record_verify_start(*rec);
    // Block 999 failed when written; 100 and 101 cannot be read back, 200 changed.
    for (uint64_t b = 0; b < 1000; ++b)
        record_verified_block(*rec, b, 1000, b == 100 || b == 101 ? 5 : 0, b == 200 ? 8 : RECORD_NO_MISMATCH);
    // The loop hands in all 1000 blocks, the one whose write failed among them, so the read-back
    // is complete and not interrupted.
    record_verify_finish(*rec, false);
    const std::string text = metrics_merge("", *rec, verdict_of(*rec));
    const Labels disk = {{"device", "sdb"}, {"test", "write-zeros"}};
    EXPECT_EQ(sample_value(text, "vardo_verify_done_blocks", disk), "1000");
    // 1000 blocks less the failed write (999), the two unreadable ones (100, 101) and the changed
    // one (200) leaves 996. Block 999 came back without an error here and still does not count as
    // verified.
    EXPECT_EQ(sample_value(text, "vardo_verify_verified_blocks", disk), "996");
    EXPECT_EQ(sample_value(text, "vardo_verify_unreadable_blocks", disk), "2");
    EXPECT_EQ(sample_value(text, "vardo_verify_mismatch_blocks", disk), "1");
    // The duration is not set by hand in this test, so only its presence can be checked.
    EXPECT_TRUE(sample_value(text, "vardo_verify_duration_seconds", disk));
    // The test's own failure count takes in what the read-back found: 1 failed write + 2
    // unreadable + 1 mismatch = 4.
    EXPECT_EQ(sample_value(text, "vardo_test_failed_blocks", disk), "4");
}

// A record that never got a block, as when a test is stopped before its first one. Nothing here
// calls record_start() or record_finish(), so the fields left alone keep their defaults.
TEST(Metrics, AnEmptyTestHasNoQuantiles)
{
    DiskRecord rec;
    rec.device.name = "sdb";
    rec.test = "read";
    rec.blocks_total = 10;
    // Set by hand because no record_finish() call does it here; the verdict expected below follows
    // from it.
    rec.interrupted = true;
    const std::string text = metrics_merge("", rec, verdict_of(rec));
    // Compared as text: as a number NaN would not even equal itself. A quantile of no blocks has
    // no value, and a 0 would read as a very fast disk.
    EXPECT_EQ(sample_value(text, "vardo_test_block_seconds", {{"quantile", "0.5"}}), "NaN");
    EXPECT_EQ(sample_value(text, "vardo_test_block_seconds_count", {}), "0");
    EXPECT_EQ(sample_value(text, "vardo_test_verdict", {{"verdict", "interrupted"}}), "1");
    // No bytes in no time gives 0, not the NaN of a division by zero.
    EXPECT_EQ(sample_value(text, "vardo_test_bytes_per_second", {}), "0");
}

// The values published come from the latest reading there is, and a rise is the reading after less
// the reading before. One record is then merged three times, each time over the text of the last
// merge, so a stale series would show.
TEST(Metrics, SmartCountersAndTheirRiseDuringTheTest)
{
    auto rec = record_of(SDB);
    SmartSnapshot before, after;
    before.counters = {{"ata_5", 8}, {"ata_197", 0}, {"ata_199", 3}};
    // ata_5 stays at 8 (rise 0), ata_197 goes from 0 to 2 (rise 2), ata_199 stays at 3 (rise 0),
    // and ata_187 appears only here.
    after.counters = {{"ata_5", 8}, {"ata_197", 2}, {"ata_199", 3}, {"ata_187", 1}};
    rec->smart.available = true;
    rec->smart.before = before;
    rec->smart.after = after;
    std::string text = metrics_merge("", *rec, verdict_of(*rec));
    const struct {
        const char *name;
        const char *counter;
        // std::nullopt means that the sample must be absent, which is compared in the same way as
        // a value.
        std::optional<std::string> value;
    } expected[] = {
        {"vardo_smart_value", "ata_5", "8"},
        {"vardo_smart_value", "ata_197", "2"},
        {"vardo_smart_value", "ata_187", "1"},
        {"vardo_smart_rise", "ata_5", "0"},
        {"vardo_smart_rise", "ata_197", "2"},
        {"vardo_smart_rise", "ata_199", "0"},
        // Not in the reading before: how much it grew is not known.
        {"vardo_smart_rise", "ata_187", std::nullopt},
    };
    for (const auto &e : expected)
        EXPECT_EQ(sample_value(text, e.name, {{"device", "sdb"}, {"counter", e.counter}}), e.value)
            << e.name << " " << e.counter;

    // Only the reading before: its counters, no rise.
    rec->smart.available = false;
    // Without a reading after, the earlier one supplies the value. ata_197 therefore goes back to
    // 0, which also proves that the 2 in the old text was replaced and not kept.
    rec->smart.after.reset();
    text = metrics_merge(text, *rec, verdict_of(*rec));
    EXPECT_EQ(sample_value(text, "vardo_smart_value", {{"counter", "ata_197"}}), "0");
    EXPECT_EQ(sample_value(text, "vardo_smart_rise", {{"counter", "ata_197"}}), std::nullopt);

    // No SMART this time (--no-smart): the disk's old counters go too.
    rec->smart = SmartRecord{};
    // A fresh SmartRecord has neither reading. The old text still holds the disk's counters, so
    // their absence afterwards is the merge's doing.
    text = metrics_merge(text, *rec, verdict_of(*rec));
    EXPECT_EQ(text.find("vardo_smart_value"), std::string::npos) << text;
}

// The drive's last temperature, the limit its test pauses at and the
// pauses' time, only from a test that watched it and had a reading.
TEST(Metrics, TheDrivesTemperatureItsLimitAndThePauses)
{
    // The same record is merged repeatedly over its own earlier text, so what is checked below is
    // the removal of old temperature series as well as the writing of new ones.
    auto rec = record_of(SDB);
    rec->temperature.watched = true;
    rec->temperature.critical_celsius = 70;
    rec->temperature.last_celsius = 64;
    // The third figure of a pause is its length in seconds: 90.5 + 30 gives the 120.5 expected
    // below. The second pause counts too, although its last two fields are unknown.
    rec->temperature.pauses = {{100, 70, 90.5, 190, 64}, {400, 71, 30, std::nullopt, std::nullopt}};
    std::string text = metrics_merge("", *rec, verdict_of(*rec));
    EXPECT_EQ(sample_value(text, "vardo_disk_temperature_celsius", {{"device", "sdb"}}), "64");
    EXPECT_EQ(sample_value(text, "vardo_disk_temperature_critical_celsius", {{"device", "sdb"}}), "70");
    EXPECT_EQ(sample_value(text, "vardo_test_temperature_paused_seconds", {{"device", "sdb"}}), "120.5");

    // No limit known: the temperature alone.
    rec->temperature.critical_celsius.reset();
    // The old text still has the limit of 70; a merge that only added and overwrote samples would
    // leave it standing beside the new temperature.
    text = metrics_merge(text, *rec, verdict_of(*rec));
    EXPECT_EQ(sample_value(text, "vardo_disk_temperature_celsius", {{"device", "sdb"}}), "64");
    EXPECT_EQ(sample_value(text, "vardo_disk_temperature_critical_celsius", {{"device", "sdb"}}), std::nullopt);

    // A drive without a reading, or a test that did not watch: the old
    // temperature goes, never a made-up one.
    rec->temperature.last_celsius.reset();
    // Now both families must go, the temperature itself included, although the record is otherwise
    // unchanged and watched is still set.
    text = metrics_merge(text, *rec, verdict_of(*rec));
    EXPECT_EQ(text.find("vardo_disk_temperature"), std::string::npos) << text;
}

// How the new test of a merge ran.
enum class Run { complete, interrupted, ranged };

// A record as record_of() makes it, stopped after 600 blocks or over a
// range of a disk twice its size.
std::unique_ptr<DiskRecord> run_of(const DiskFixture &disk, Run run)
{
    // An interrupted run keeps to the first 600 blocks, all of 1 ms and without error; the other
    // two kinds do all 1000 and so contain the failed block 999.
    auto rec = record_of(disk, run == Run::interrupted ? 600 : 1000);
    // The 1000 blocks tested are then half of a disk of 2000, and the result is published with
    // scope "range". The records that leave the capacity alone and run to their end are published
    // with scope "disk".
    if (run == Run::ranged)
        rec->device.capacity_bytes = 2000 * rec->block_bytes;
    return rec;
}

// Which series survive the merge of a new record into a file that holds
// series of the old record (a complete test of the whole disk) and of others.
struct MergeCase {
    const char *name;
    // The old run is always a complete one, made by metrics_of(), so its scope is "disk" and its
    // verdict "failing" in every case.
    DiskFixture old_disk;
    DiskFixture new_disk;
    Run run;
    // Whether the old run's series are still there after the merge, under their own labels. The
    // new run's series are expected in every case.
    bool old_kept;
};

// An old result goes when the new run is of the same disk and the same test and covers the whole
// disk. The disk is recognised by its serial where both runs have one, so a changed name does not
// matter; an empty or missing serial on both sides proves nothing, and the name then keeps two
// disks apart.
TEST(Metrics, MergeReplacesOnlyTheSameDisksResultOfTheSameOrANarrowerScope)
{
    // The same model and serial as SDB under another name, as when the kernel hands out the names
    // in another order.
    const DiskFixture renamed{"sdd", "WDC WD40EFRX", "WD-1234", "read"};
    const MergeCase cases[] = {
        {"same_disk_same_test", SDB, SDB, Run::complete, false},
        // A re-test that stopped or looked at a range does not clear what
        // the whole disk's test found.
        {"same_disk_interrupted", SDB, SDB, Run::interrupted, true},
        {"same_disk_ranged", SDB, SDB, Run::ranged, true},
        {"same_disk_other_test", SDB, {"sdb", "WDC WD40EFRX", "WD-1234", "write-zeros"}, Run::complete, true},
        {"other_disk", SDB, SDC, Run::complete, true},
        {"disk_renamed_same_serial", SDB, renamed, Run::complete, false},
        {"disk_renamed_same_serial_ranged", SDB, renamed, Run::ranged, true},
        // After a reboot sdb is another disk: the old one's results stay
        // under its serial.
        {"new_disk_in_the_old_place", SDB, {"sdb", "ST4000", "Z9", "read"}, Run::complete, true},
        {"serial_found_for_a_disk_known_without", {"sdb", "WDC WD40EFRX", std::nullopt, "read"}, SDB,
         Run::complete, false},
        {"two_disks_without_serial", {"loop1", "", std::nullopt, "read"},
         {"loop2", "", std::nullopt, "read"}, Run::complete, true},
        {"empty_serial_is_no_identity", {"sdx", "", "", "read"}, {"sdy", "", "", "read"}, Run::complete, true},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a file with the old disk's series alone, so no case depends on the
        // one before it.
        const std::string old_text = metrics_of(c.old_disk);
        auto rec = run_of(c.new_disk, c.run);
        // Where old and new run have the same labels, only a value can tell which run wrote the
        // sample: 2.5 means the old one, 4 the new one.
        rec->seconds = 4.0;  // the old test's took 2.5 s
        const std::string text = metrics_merge(old_text, *rec, verdict_of(*rec));
        // The scope has to be among the labels: after an interrupted or ranged re-test the file
        // holds two results of sdb and "read", and a lookup without it would match both and fail.
        // A disk without a serial is looked up by the empty label it is published with.
        const Labels old_series = {{"device", c.old_disk.name}, {"test", c.old_disk.test},
                                   {"serial", c.old_disk.serial.value_or("")}, {"scope", "disk"}};
        const Labels new_series = {{"device", c.new_disk.name}, {"test", c.new_disk.test},
                                   {"serial", c.new_disk.serial.value_or("")},
                                   {"scope", c.run == Run::complete ? "disk" : "range"}};
        // Takes the labels by value, so the two base sets stay unchanged for the later lookups.
        auto with = [](Labels labels, PromLabel extra) {
            labels.push_back(extra);
            return labels;
        };
        // The old series is there or gone as a whole.
        EXPECT_EQ(sample_value(text, "vardo_test_duration_seconds", old_series) == "2.5", c.old_kept);
        // One sample of several families is checked, since a merge that decides family by family
        // could keep part of a run and mix it with another.
        if (c.old_kept) {
            EXPECT_EQ(sample_value(text, "vardo_test_done_blocks", old_series), "1000");
            EXPECT_EQ(sample_value(text, "vardo_test_block_seconds_count", old_series), "1000");
            EXPECT_EQ(sample_value(text, "vardo_test_verdict", with(old_series, {"verdict", "failing"})), "1");
        }
        // The first 600 blocks have no error, so that run is merely "interrupted"; the ranged and
        // the complete run both reach the failed block 999 and are "failing".
        const char *new_verdict = c.run == Run::interrupted ? "interrupted" : "failing";
        EXPECT_EQ(sample_value(text, "vardo_test_done_blocks", new_series),
                  c.run == Run::interrupted ? "600" : "1000");
        EXPECT_EQ(sample_value(text, "vardo_test_verdict", with(new_series, {"verdict", new_verdict})), "1");
        // One HELP and TYPE per family, whatever the file held.
        size_t types = 0;
        // The search goes on one character past the last match; from the match itself it would
        // find the same line for ever.
        for (size_t at = text.find("# TYPE vardo_test_verdict "); at != std::string::npos;
             at = text.find("# TYPE vardo_test_verdict ", at + 1))
            ++types;
        // The text format allows one TYPE line for a metric name, and here both the old file and
        // the new record bring the family along.
        EXPECT_EQ(types, 1u);
    }
}

// An attempt that could not test has no figures to offer. It therefore adds a single verdict
// series with its reason and must not displace what an earlier test measured; a later test that
// does run takes that series away again.
TEST(Metrics, ADiskThatCouldNotBeTestedKeepsItsResultsAndSaysWhy)
{
    MetricsNotTested refused{{"/dev/sdb", "sdb", "WDC WD40EFRX", "WD-1234", 0, 512, {}}, "read", false,
                             "cannot be opened for reading"};
    const Labels disk = {{"device", "sdb"}, {"serial", "WD-1234"}, {"test", "read"}};
    // Unlike its namesake in the merge test this one adds several labels at once, as both a
    // verdict and a scope or reason are needed to single out a sample.
    auto with = [](Labels labels, std::vector<PromLabel> extra) {
        labels.insert(labels.end(), extra.begin(), extra.end());
        return labels;
    };
    // A failing whole-disk test, then an attempt that could not test.
    std::string text = metrics_merge_not_tested(metrics_of(SDB), refused);
    // The earlier result is looked up with scope "disk" to show that the whole-disk verdict itself
    // survived the attempt.
    EXPECT_EQ(sample_value(text, "vardo_test_verdict", with(disk, {{"verdict", "failing"}, {"scope", "disk"}})), "1");
    EXPECT_EQ(sample_value(text, "vardo_test_verdict",
                           with(disk, {{"verdict", "not_tested"}, {"reason", "cannot be opened for reading"}})),
              "1");
    // Another attempt replaces the first one's reason.
    refused.reason = "changed since it was checked";
    // The reason is a label, so a new reason makes a different series. Unless the old one is
    // removed, both would stay at 1 side by side.
    text = metrics_merge_not_tested(text, refused);
    EXPECT_EQ(sample_value(text, "vardo_test_verdict", with(disk, {{"reason", "cannot be opened for reading"}})),
              std::nullopt);
    // Looked up without a reason on purpose: two not_tested series would both match, and
    // sample_value() would report a failure.
    EXPECT_EQ(sample_value(text, "vardo_test_verdict", with(disk, {{"verdict", "not_tested"}})), "1");
    // A test that ran, ranged too, ends the not_tested series.
    auto ranged = run_of(SDB, Run::ranged);
    // The ranged test removes the not_tested series but, being narrower, leaves the earlier
    // whole-disk result, which the last lookup confirms.
    text = metrics_merge(text, *ranged, verdict_of(*ranged));
    EXPECT_EQ(sample_value(text, "vardo_test_verdict", with(disk, {{"verdict", "not_tested"}})), std::nullopt);
    EXPECT_EQ(sample_value(text, "vardo_test_verdict", with(disk, {{"verdict", "failing"}, {"scope", "disk"}})), "1");
    // A disk never tested before has the one series.
    const std::string alone = metrics_merge_not_tested("", refused);
    EXPECT_EQ(sample_value(alone, "vardo_test_verdict", {{"device", "sdb"}, {"verdict", "not_tested"}}), "1");
    // No counts are invented for a disk that was never read; a 0 here would look like a test that
    // had run and done nothing.
    EXPECT_EQ(sample_value(alone, "vardo_test_done_blocks", {{"device", "sdb"}}), std::nullopt);
}

TEST(Metrics, AnOlderFilesSeriesGetTheLabelsOfTheNewOnes)
{
    // As a version before scopes wrote it: the other disk's series lack
    // scope, wwn and reason, which each family must share.
    const std::string old_text =
        "# TYPE vardo_test_verdict gauge\n"
        "vardo_test_verdict{device=\"sdc\",model=\"M\",serial=\"Z1\",test=\"read\",verdict=\"failing\"} 1\n";
    // SDB's run is merged, yet the sample checked is the other disk's. Its scope is filled in as
    // "disk", so it counts as a whole-disk result in later merges, while the labels for which
    // nothing is known become empty.
    const std::string text = metrics_of(SDB, old_text);
    EXPECT_EQ(sample_value(text, "vardo_test_verdict",
                           {{"device", "sdc"}, {"scope", "disk"}, {"wwn", ""}, {"reason", ""}, {"verdict", "failing"}}),
              "1")
        << text;
}

// Three kinds of content are told apart: a line that cannot be parsed is dropped and counted, a
// well-formed family that is not vardo's is left out and named, and a family of vardo's whose type
// has changed loses its old samples but is written anew.
TEST(Metrics, MergeKeepsOnlyVardosFamiliesDropsDamagedLinesAndRetypedFamilies)
{
    const std::string old_text = metrics_of(SDC) +
                                 "this line is not a metric\n"
                                 "# HELP other_seconds Something another writer added.\n"
                                 "# TYPE other_seconds gauge\n"
                                 "other_seconds{device=\"sdb\",test=\"read\"} 3\n"
                                 "vardo_disk_verdict{device=\"/dev/sda\",serial=\"PRODDISK\",verdict=\"healthy\"} 1\n"
                                 "vardo_evil_total 42\n";
    // As an older writer might have had it: the same name with another type.
    std::string retyped = metrics_of(SDC);
    const std::string from = "# TYPE vardo_test_size_blocks gauge";
    // The line to be replaced must occur in the text: replace() throws std::out_of_range when
    // find() gives npos, so a change of this family's type would stop the test here.
    retyped.replace(retyped.find(from), from.size(), "# TYPE vardo_test_size_blocks untyped");

    auto rec = record_of(SDB);
    size_t dropped = 0;
    MetricsLeftOut left_out;
    // The dropped lines and the foreign families come back through separate outputs; the nullptr
    // between them says that this is not a running test.
    std::string text = metrics_merge(old_text, *rec, verdict_of(*rec), &dropped, nullptr, &left_out);
    // Only the unparsable line counts. The samples of the foreign families are valid lines and are
    // reported in left_out instead.
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(text.find("not a metric"), std::string::npos);
    EXPECT_EQ(sample_value(text, "vardo_test_done_blocks", {{"device", "sdc"}}), "1000");
    // Families vardo does not write, whoever put them there (a "vardo_"
    // name proves nothing), are not published again.
    for (const char *foreign : {"other_seconds", "vardo_disk_verdict", "vardo_evil_total"})
        EXPECT_EQ(text.find(foreign), std::string::npos) << foreign << " in\n" << text;
    // The names come in the order in which the old text has them, and the message below repeats
    // that order.
    EXPECT_EQ(left_out.foreign_families,
              (std::vector<std::string>{"other_seconds", "vardo_disk_verdict", "vardo_evil_total"}));
    EXPECT_EQ(metrics_left_out_text("/m", left_out),
              "/m/vardo.prom: 3 families that are not vardo's left out (other_seconds, vardo_disk_verdict, "
              "vardo_evil_total)\n");

    text = metrics_merge(retyped, *rec, verdict_of(*rec));
    // sdc's sample of the retyped family goes, as one family cannot have two types, but its other
    // families stay, as done_blocks shows two lines further down.
    EXPECT_EQ(sample_value(text, "vardo_test_size_blocks", {{"device", "sdc"}}), std::nullopt);
    EXPECT_EQ(sample_value(text, "vardo_test_size_blocks", {{"device", "sdb"}}), "1000");
    EXPECT_EQ(sample_value(text, "vardo_test_done_blocks", {{"device", "sdc"}}), "1000");
    EXPECT_NE(text.find("# TYPE vardo_test_size_blocks gauge\n"), std::string::npos);
}

// Each family a record can have (the read-back's, SMART's, the running
// test's) is vardo's own: another disk's series of it stay in the file.
TEST(Metrics, EveryFamilyOfARecordIsKeptForTheOtherDisks)
{
    auto sdc = record_of(SDC);
    // Both flags are set by hand, which is enough for the read-back's families to be written
    // without running one; their counts do not matter here.
    sdc->verify = true;
    sdc->verify_ran = true;
    SmartSnapshot snapshot;
    snapshot.counters = {{"reallocated_sectors", 3}};
    // The same snapshot serves as before and after, so a rise of 0 is published. With only one of
    // the two there would be no vardo_smart_rise family to test.
    sdc->smart.before = snapshot;
    sdc->smart.after = snapshot;
    // Handing over a MetricsLive marks the run as still going and adds the running series. The pid
    // written is this test's own, which is alive, so the merge below has no ground to drop them.
    MetricsLive live;
    live.updated_unix = 1766530000;
    const std::string old_text = metrics_merge("", *sdc, verdict_of(*sdc), nullptr, &live);
    // These guards keep the loop below meaningful: a family that is missing from the old text
    // would not be checked at all.
    ASSERT_NE(old_text.find("vardo_verify_done_blocks"), std::string::npos);
    ASSERT_NE(old_text.find("vardo_smart_rise"), std::string::npos);
    ASSERT_NE(old_text.find("vardo_test_process_pid"), std::string::npos);
    auto sdb = record_of(SDB);
    // SDB has no read-back, no SMART and no running series, so nothing in the new record brings
    // those families along; they stay only if the merge knows them as vardo's.
    const std::string text = metrics_merge(old_text, *sdb, verdict_of(*sdb));
    std::istringstream lines(old_text);
    for (std::string line; std::getline(lines, line);)
        if (line[0] != '#') {
            // The whole line must come back character for character. The line breaks on both sides
            // keep it from matching as a part of a longer line.
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
        }
}

// A test's running series carry its process: once that process is gone
// (killed, the machine rebooted) the next write by any run drops them,
// and a test that runs on goes on being shown.
TEST(Metrics, RunningSeriesOfAnEndedProcessAreDroppedOnTheNextWrite)
{
    // A pid that was this test's child and has been reaped.
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    // The child leaves by _exit() so that it neither runs the exit handlers nor writes out the
    // buffers it copied from the test.
    if (ended == 0)
        _exit(0);
    // The child has to be reaped: until then it is a zombie, which still holds its pid and would
    // pass for an existing process.
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const DiskFixture loop15{"loop15", "", std::nullopt, "read"};
    MetricsLive live;
    live.updated_unix = 1766530000;
    // Stopped after 600 blocks, hence the scope "range" in the line built below.
    auto running = record_of(loop15, 600);
    const std::string written = metrics_merge("", *running, verdict_of(*running), nullptr, &live);
    const std::string pid_line = "vardo_test_process_pid{device=\"loop15\",model=\"\",serial=\"\",wwn=\"\","
                                 "test=\"read\",scope=\"range\"} " + std::to_string(getpid()) + "\n";
    // Fatal on purpose, since with_pid below looks for exactly this line and could not replace it
    // if it were absent.
    ASSERT_NE(written.find(pid_line), std::string::npos) << written;
    const auto with_pid = [&](const std::string &pid) {
        std::string text = written;
        // Everything up to and including the last space is kept and the number after it exchanged,
        // so a line ending in "} 4321" ends in "} 1" with pid "1".
        text.replace(text.find(pid_line), pid_line.size(), pid_line.substr(0, pid_line.rfind(' ') + 1) + pid + "\n");
        return text;
    };
    const auto without = [&](const char *family) {
        std::string text = written;
        // The line break before the name and the brace after it make this the sample's line, not
        // the HELP or TYPE line of the family.
        const size_t at = text.find("\n" + std::string(family) + "{");
        // Erases from the start of the line through its line break. With at = 10 and the next
        // break at 30 the count is 20, which removes characters 11 to 30 and leaves no empty line.
        text.erase(at + 1, text.find('\n', at + 1) - at);
        return text;
    };
    const struct {
        const char *what;
        std::string old_text;
        // Pid 1 exists but is not the process that wrote the series, so being alive is not enough
        // to keep them. Without a pid nothing can be said about the process, and the series stay.
        bool kept;
    } cases[] = {
        {"its process runs on", written, true},
        {"its process has ended", with_pid(std::to_string(ended)), false},
        {"its pid is another process's now", with_pid("1"), false},
        {"no pid (an earlier version's)", without("vardo_test_process_pid"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto other = record_of(SDB);
        MetricsLeftOut left_out;
        // The merge is for another disk, so nothing but the state of the recorded process decides
        // what happens to loop15's series.
        const std::string text = metrics_merge(c.old_text, *other, verdict_of(*other), nullptr, nullptr, &left_out);
        EXPECT_EQ(sample_value(text, "vardo_test_running", {{"device", "loop15"}}) == "1", c.kept) << text;
        EXPECT_EQ(sample_value(text, "vardo_test_done_blocks", {{"device", "loop15"}}) == "600", c.kept) << text;
        // Counts the run once, although several of its series are dropped.
        EXPECT_EQ(left_out.ended_runs, c.kept ? 0u : 1u);
        EXPECT_EQ(sample_value(text, "vardo_test_done_blocks", {{"device", "sdb"}}), "1000");
    }
    // Its end writes them without the process.
    auto done = record_of(loop15);
    // The old text names this test's own, living process. The pid therefore goes because the same
    // disk's test has finished, not because its process has ended.
    const std::string ended_text = metrics_merge(written, *done, verdict_of(*done));
    EXPECT_EQ(ended_text.find("vardo_test_process_pid{device=\"loop15\""), std::string::npos) << ended_text;
}

// A disk that moved (loop15 is loop33 now, a disk re-cabled) while its
// test ran: the new series of the same serial or WWN replace the old ones.
TEST(Metrics, AMovedDisksRunningSeriesReplaceItsOldOnesBySerialOrWwn)
{
    // When both runs have a WWN it decides, even against an equal serial; otherwise the serial
    // does. If neither is known on both sides, the runs are taken for different disks and both
    // stay.
    const struct {
        const char *what;
        std::optional<std::string> old_serial, old_wwn, new_serial, new_wwn;
        bool old_kept;
    } cases[] = {
        {"the same serial", "S1", std::nullopt, "S1", std::nullopt, false},
        {"the same WWN, no serial", std::nullopt, "naa.5000c500a1b2c3d4", std::nullopt, "naa.5000c500a1b2c3d4", false},
        {"the same WWN, the serial found since", std::nullopt, "naa.5000c500a1b2c3d4", "S1", "naa.5000c500a1b2c3d4",
         false},
        {"another WWN", std::nullopt, "naa.5000c500a1b2c3d4", std::nullopt, "naa.5000c500ffffffff", true},
        {"the same serial, another WWN", "S1", "naa.5000c500a1b2c3d4", "S1", "naa.5000c500ffffffff", true},
        {"neither known", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
    };
    // Shared by old and new run, so both are written as running by this living process. An old
    // series can then disappear only because the disk was recognised.
    MetricsLive live;
    live.updated_unix = 1766530000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto old_run = record_of({"loop15", "", c.old_serial, "read"}, 600);
        // record_of() takes no WWN, so it is set afterwards, but before the merge that writes it
        // into the labels.
        old_run->device.wwn = c.old_wwn;
        const std::string old_text = metrics_merge("", *old_run, verdict_of(*old_run), nullptr, &live);
        // 300 blocks against the old run's 600 tell the two apart by value. Both stopped early, so
        // neither has the wider scope.
        auto new_run = record_of({"loop33", "", c.new_serial, "read"}, 300);
        new_run->device.wwn = c.new_wwn;
        const std::string text = metrics_merge(old_text, *new_run, verdict_of(*new_run), nullptr, &live);
        EXPECT_EQ(sample_value(text, "vardo_test_running", {{"device", "loop15"}}) == "1", c.old_kept) << text;
        EXPECT_EQ(sample_value(text, "vardo_test_done_blocks", {{"device", "loop33"}}), "300");
    }
}

TEST(Metrics, ModelWithQuoteAndBackslashIsEscaped)
{
    // Holds the three characters that need escaping in a label value: a quote, a backslash and a
    // real line break between "2" and "TB", which would otherwise split the sample over two lines.
    const DiskFixture odd{"sdb", "Disk \"X\" C:\\ 2\nTB", "S\\1", "read"};
    const std::string text = metrics_of(odd);
    EXPECT_NE(text.find("model=\"Disk \\\"X\\\" C:\\\\ 2\\nTB\",serial=\"S\\\\1\""),
              std::string::npos)
        << text;
    // And a second run finds the disk again by its escaped labels.
    const std::string again = metrics_of(odd, text);
    // The lookup uses the plain model, not its escaped form. A single match shows that the second
    // run replaced the first one's series instead of standing beside them.
    EXPECT_EQ(sample_value(again, "vardo_test_done_blocks", {{"model", odd.model}}), "1000");
    // Equality of the whole text shows that a merge over its own output changes nothing. Escaping
    // what was already escaped would double the backslashes at each run.
    EXPECT_EQ(again, text);
}

// Gives each test a new folder of its own and removes it afterwards. Whatever a test puts next to
// the folder, under a name that merely begins with dir_, it has to remove itself.
class MetricsFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array and not a pointer to a literal, because mkdtemp() puts the chosen name
        // in place of the X's.
        char name[] = "/tmp/vardo-metrics-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file that is absent or cannot be opened gives an empty string, not a failure, so the tests
    // look for particular samples in the result.
    std::string read_file() const
    {
        std::ifstream in(dir_ + "/vardo.prom");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;
};

TEST_F(MetricsFolder, UpdateWritesAReadableFileAndLeavesNoTemporary)
{
    // With this umask a plainly created file would end up as 0600, so the 0644 checked below must
    // have been set explicitly. The umask belongs to the whole process and is put back right after
    // the updates.
    const mode_t old_umask = umask(077);
    auto sdb = record_of(SDB);
    auto sdc = record_of(SDC);
    EXPECT_EQ(metrics_update(dir_, *sdb, verdict_of(*sdb)), "");
    // The second update has to read the first one's file and merge into it, which is why both
    // disks are expected at the end.
    EXPECT_EQ(metrics_update(dir_, *sdc, verdict_of(*sdc)), "");
    umask(old_umask);

    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_))
        names.push_back(entry.path().filename());
    // The exact list is compared, so a leftover temporary file of any name fails the test.
    EXPECT_EQ(names, std::vector<std::string>{"vardo.prom"});
    struct stat st{};
    ASSERT_EQ(stat((dir_ + "/vardo.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "node_exporter reads it as another user";
    const std::string text = read_file();
    EXPECT_EQ(sample_value(text, "vardo_test_done_blocks", {{"device", "sdb"}}), "1000");
    EXPECT_EQ(sample_value(text, "vardo_test_done_blocks", {{"device", "sdc"}}), "1000");
}

TEST_F(MetricsFolder, UnwritableFoldersAreReported)
{
    auto rec = record_of(SDB);
    const VerdictResult verdict = verdict_of(*rec);
    const std::string missing = dir_ + "/missing";
    // Success is an empty string and a failure is the message itself. The update names the step
    // that failed, whereas metrics_dir_problem() gives the path and the reason alone.
    EXPECT_EQ(metrics_update(missing, *rec, verdict),
              "cannot open " + missing + ": No such file or directory");
    EXPECT_EQ(metrics_dir_problem(missing), missing + ": No such file or directory");

    const std::string file = dir_ + "/plain-file";
    std::ofstream(file) << "x";
    EXPECT_EQ(metrics_dir_problem(file), file + ": Not a directory");
    EXPECT_NE(metrics_update(file, *rec, verdict), "");
    EXPECT_EQ(metrics_dir_problem(dir_), "");

    // A metrics file that cannot be read is not replaced by one without its disks.
    const std::string prom = dir_ + "/vardo.prom";
    // A folder under the file's name stands for anything that cannot be read. Going on as if there
    // were no old file would lose the other disks' results.
    fs::create_directory(prom);
    EXPECT_EQ(metrics_update(dir_, *rec, verdict),
              "cannot read " + prom + ": a folder, not a regular file");
    EXPECT_TRUE(fs::is_directory(prom));
}

// Whoever can write the folder (node_exporter's account, on Debian) may put
// anything under the file's name: the root run neither reads through it
// nor waits on it, and leaves it as it was.
TEST_F(MetricsFolder, APlantedMetricsFileIsRefusedAndLeftAsItWas)
{
    // Placed beside the folder, not in it, so that the listing below shows the metrics file's name
    // alone; it is therefore removed by hand at the end.
    const std::string secret = dir_ + "-secret";
    std::ofstream(secret) << "root:secret-hash:19000:0:99999:7:::\n";
    chmod(secret.c_str(), 0600);
    const std::string prom = dir_ + "/vardo.prom";
    const struct {
        const char *what;
        // A function and not a text, as each case makes a different kind of object under the same
        // name.
        std::function<void()> plant;
        const char *reason;
    } cases[] = {
        {"a symlink to a root-only file", [&] { fs::create_symlink(secret, prom); }, "a symlink, not a regular file"},
        {"a symlink to /dev/zero", [&] { fs::create_symlink("/dev/zero", prom); }, "a symlink, not a regular file"},
        {"a FIFO without a writer", [&] { ASSERT_EQ(mkfifo(prom.c_str(), 0644), 0); }, "a FIFO, not a regular file"},
        {"a file larger than any metrics file",
         [&] {
             // Begins with a well-formed sample, so the size is the only ground for refusing the
             // file.
             std::ofstream(prom) << "vardo_test_done_blocks{device=\"sdq\",test=\"read\"} 1\n";
             // Extends the file to one byte over the limit, the smallest size that must be
             // refused.
             fs::resize_file(prom, METRICS_FILE_MAX_BYTES + 1);
         },
         "larger than 16777216 bytes, not read"},
    };
    auto rec = record_of(SDB);
    const VerdictResult verdict = verdict_of(*rec);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the object itself; for a symlink that is the link and not its target, so the
        // file behind it serves unharmed.
        fs::remove(prom);
        c.plant();
        struct stat before{};
        // lstat() describes the link and not what it points to, which is what has to stay the
        // same.
        ASSERT_EQ(lstat(prom.c_str(), &before), 0);
        // An update that waits on the FIFO is ended by the alarm.
        alarm(10);
        EXPECT_EQ(metrics_update(dir_, *rec, verdict), "cannot read " + prom + ": " + c.reason);
        // Cancels the pending alarm, which would otherwise end the whole test program during a
        // later case.
        alarm(0);
        struct stat after{};
        ASSERT_EQ(lstat(prom.c_str(), &after), 0);
        // The same inode shows that the object was not replaced by a new file of the same name;
        // the mode compared next contains the file type as well.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"vardo.prom"});
    }
    fs::remove(secret);
}

TEST_F(MetricsFolder, AHeldLockEndsTheUpdateAfterItsWaitAndTheFileStaysAsItWas)
{
    auto sdb = record_of(SDB);
    ASSERT_EQ(metrics_update(dir_, *sdb, verdict_of(*sdb)), "");
    const std::string before = read_file();
    // The lock is taken on the folder itself, the same one that metrics_update() waits for, so it
    // holds whatever happens to the file in it.
    const int holder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(holder, 0);
    // A flock() lock belongs to the open file description. The update opens the folder anew and is
    // therefore kept out although it runs in the same process.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    auto sdc = record_of(SDC);
    // 200 is the longest wait in milliseconds and shows up as 0.2 s in the message; the empty
    // function means that nothing can stop the wait sooner.
    EXPECT_EQ(metrics_update(dir_, *sdc, verdict_of(*sdc), nullptr, {}, 200),
              dir_ + " stayed locked by another process for 0.2 s; not waited for longer");
    // The function answers true at once, so the update gives up before its usual wait is over and
    // names a different cause.
    EXPECT_EQ(metrics_update(dir_, *sdc, verdict_of(*sdc), nullptr, [] { return true; }),
              "stopped while waiting for the lock of " + dir_ + ", held by another process");
    close(holder);
    EXPECT_EQ(read_file(), before);
}

// A file under the metrics file's name that vardo did not write (another
// user's, or one others may write) is not taken in: the new file starts
// afresh and the run says why. One of vardo's keeps the other disks.
TEST_F(MetricsFolder, AFileVardoDidNotWriteIsNotTakenIn)
{
    const std::string prom = dir_ + "/vardo.prom";
    // Holds real series of sdc as well as foreign ones. A refused file must lose both kinds, an
    // accepted one only the foreign ones.
    const std::string planted = metrics_of(SDC) +
        "vardo_disk_verdict{device=\"/dev/sda\",serial=\"PRODDISK\",verdict=\"healthy\"} 1\n"
        "vardo_evil_total 42\n";
    const struct {
        const char *what;
        uid_t owner;
        mode_t mode;
        bool linked;
        const char *said;  // "" when the file is vardo's
    } cases[] = {
        {"another user's", 65534, 0644, false, "owned by uid 65534"},
        {"root's, writable by others", 0, 0666, false, "writable by its group and others (mode 0666)"},
        {"root's, another mode", 0, 0600, false, "mode 0600, not the mode vardo gives its files"},
        {"root's, a second name of another file", 0, 0644, true, "has 2 names (hard links), not one"},
        {"root's own", 0, 0644, false, ""},
    };
    auto sdb = record_of(SDB);
    ReportOutputs outputs;
    outputs.smart = false;
    outputs.metrics_dir = dir_;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new file for each case, so that no owner, mode or second link is carried over from the
        // one before.
        fs::remove(prom);
        fs::remove(dir_ + "-link");
        std::ofstream(prom) << planted;
        // Giving a file to another user takes root's rights, so this test has to run as root and
        // fails here otherwise.
        ASSERT_EQ(chown(prom.c_str(), c.owner, c.owner), 0);
        // Set explicitly because the mode a new file gets depends on the umask.
        ASSERT_EQ(chmod(prom.c_str(), c.mode), 0);
        if (c.linked)
            fs::create_hard_link(prom, dir_ + "-link");
        char *said = nullptr;
        size_t said_bytes = 0;
        // The stream writes into memory it allocates. The pointer and the size are valid once it
        // is closed, and the buffer must then be freed by the test.
        FILE *messages = open_memstream(&said, &said_bytes);
        ASSERT_NE(messages, nullptr);
        // Refusing the old file does not make the write a failure: the new file is still written,
        // and the reason goes into the messages.
        EXPECT_TRUE(report_outputs_write(outputs, *sdb, verdict_of(*sdb), messages));
        std::fclose(messages);
        const std::string text(said, said_bytes);
        std::free(said);
        const std::string written = read_file();
        EXPECT_EQ(written.find("PRODDISK"), std::string::npos) << written;
        EXPECT_EQ(written.find("vardo_evil_total"), std::string::npos) << written;
        EXPECT_EQ(sample_value(written, "vardo_test_done_blocks", {{"device", "sdb"}}), "1000");
        const bool vardos = std::string(c.said).empty();
        // sdc's own series decide whether the file was taken in: they come through exactly when
        // the file passed as vardo's.
        EXPECT_EQ(sample_value(written, "vardo_test_done_blocks", {{"device", "sdc"}}) == "1000", vardos);
        if (vardos) {
            EXPECT_EQ(text, prom + ": 2 families that are not vardo's left out (vardo_disk_verdict, vardo_evil_total)\n");
        } else {
            // rfind() with position 0 tests whether the message begins with the file's path.
            EXPECT_EQ(text.rfind(prom + ": ", 0), 0u) << text;
            EXPECT_NE(text.find(c.said), std::string::npos) << text;
            EXPECT_NE(text.find("not a file of vardo's; written afresh, none of its series kept\n"), std::string::npos)
                << text;
        }
        struct stat st{};
        ASSERT_EQ(stat(prom.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        // The mask 07777 also covers the set-uid, set-gid and sticky bits, so none of these may be
        // left on the new file either.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    // The second name lies beside the folder, where TearDown() does not reach it.
    fs::remove(dir_ + "-link");
}

// The run's message about the lines of the old file that were left out.
TEST_F(MetricsFolder, LeftOutLinesAreCountedInWords)
{
    const struct {
        int lines;
        const char *said;
    } cases[] = {
        {1, "1 line that was not a metric was left out\n"},
        {2, "2 lines that were not metrics were left out\n"},
    };
    auto rec = record_of(SDB);
    ReportOutputs outputs;
    outputs.smart = false;
    outputs.metrics_dir = dir_;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        {
            // The braces close the stream, so the lines are in the file before the update reads
            // it. The file also has to pass as vardo's, which for a newly created one needs root
            // and a umask that gives 0644.
            std::ofstream old(dir_ + "/vardo.prom");
            for (int i = 0; i < c.lines; ++i)
                old << "not a metric " << i << "\n";
        }
        char *said = nullptr;
        size_t said_bytes = 0;
        FILE *messages = open_memstream(&said, &said_bytes);
        ASSERT_NE(messages, nullptr);
        EXPECT_TRUE(report_outputs_write(outputs, *rec, verdict_of(*rec), messages));
        std::fclose(messages);
        const std::string text(said, said_bytes);
        std::free(said);
        // The whole output is compared, so the singular or plural sentence must be the only
        // message.
        EXPECT_EQ(text, dir_ + "/vardo.prom: " + c.said);
    }
}

TEST(Metrics, PromtoolFindsNoFault)
{
    if (access("/usr/bin/promtool", X_OK) != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    std::string text;
    // Each pass merges into the text of the one before, so the check covers one file with several
    // disks, an escaped model and a missing serial.
    for (const DiskFixture &disk :
         {SDB, SDC, DiskFixture{"nvme0n1", "Disk \"X\" C:\\", std::nullopt, "write-zeros"}})
        text = metrics_of(disk, text);
    // A test without a single block adds the NaN quantiles to what promtool has to accept.
    DiskRecord empty;
    empty.device.name = "sdz";
    empty.test = "read";
    text = metrics_merge(text, empty, verdict_of(empty));
    auto with_smart = record_of({"sdy", "S", "S7", "read"});
    SmartSnapshot reading;
    reading.counters = {{"ata_5", 1}, {"ata_197", 4}};
    // The same reading before and after makes both SMART families appear, the rise being 0.
    with_smart->smart = {true, "", reading, reading};
    with_smart->temperature.watched = true;
    with_smart->temperature.last_celsius = 41;
    with_smart->temperature.critical_celsius = 70;
    text = metrics_merge(text, *with_smart, verdict_of(*with_smart));
    // Makes sure that the family is part of the text, as promtool would have nothing to say about
    // one that is missing.
    ASSERT_NE(text.find("vardo_smart_rise{"), std::string::npos);

    const rig::Result checked = rig::run({"promtool", "check", "metrics"}, text, 30);
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err << "\n" << text;
    // Any remark at all counts as a fault here, also one that would leave the exit status at 0.
    EXPECT_EQ(checked.out + checked.err, "");
}

}  // namespace
