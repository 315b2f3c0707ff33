// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON report: every failing block with its offset, LBA and error, the
// class counts, the slowest blocks and SMART, always valid against the
// documented schema, whatever the drive calls itself.
#include <errno.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "writers/report_json.h"
#include "report_support.h"

namespace {

using nlohmann::json;
using report_test::recorded_test;
using report_test::schema_problems;

// Checks the JSON text that report_json_text makes from a DiskRecord. A test builds a record with
// recorded_test, giving the size in bytes, an errno for each failing block and a time in
// microseconds for each slow one, and may then change fields by hand. The text is parsed back and
// compared with figures worked out from that input, or handed to schema_problems, where an empty
// string means it conforms. Changes to a record must come before the report is made, since the
// verdict is worked out from it at that point.
constexpr uint64_t BLOCK = 65536;
// 64 whole blocks and a short last one of 12 KiB.
constexpr uint64_t SHORT_END = 64 * BLOCK + 12288;

json report_of(const DiskRecord &rec)
{
    // The verdict comes from the same record as the text, so the two cannot disagree. The parse
    // throws on malformed JSON, which fails the calling test.
    return json::parse(report_json_text(rec, verdict_of(rec)));
}

// 98 % of the blocks at 200 us, 1.8 % at 20 ms, 0.2 % at 400 ms: each
// percentile lies in a group of its own, so one written into another's
// field shows.
TEST(ReportJson, EachPercentileLandsInItsOwnField)
{
    // Blocks 0 to 1959 keep the default time, 36 take 20 ms and 4 take 400 ms. In order of time,
    // the 1000th of 2000 is at 200 us, the 1980th at 20 ms and the 1998th at 400 ms.
    std::map<uint64_t, uint64_t> slow;
    for (uint64_t b = 1960; b < 1996; ++b)
        slow[b] = 20000;
    for (uint64_t b = 1996; b < 2000; ++b)
        slow[b] = 400000;
    auto rec = recorded_test(2000 * BLOCK, {}, slow);
    const json latency = report_of(*rec)["latency_us"];
    const struct {
        const char *field;
        uint64_t exact;
    } cases[] = {{"p50", 200}, {"p99", 20000}, {"p999", 400000}, {"max", 400000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        ASSERT_TRUE(latency.contains(c.field)) << latency;
        // Within the histogram's 1/32 of the true figure.
        EXPECT_GE(latency[c.field].get<uint64_t>(), c.exact) << latency;
        // The error may only be upwards: 20000 may read as up to 20625, but not as 19999.
        EXPECT_LE(latency[c.field].get<uint64_t>(), c.exact + c.exact / 32) << latency;
    }
}

// The range's own bytes over the test's seconds: a short last block counts
// its bytes, not a whole block's.
TEST(ReportJson, BytesPerSecondAreTheRangesBytesOverItsSeconds)
{
    auto rec = recorded_test(SHORT_END, {});
    rec->seconds = 2.5;
    const json report = report_of(*rec);
    EXPECT_EQ(report["seconds"], 2.5);
    // 4206592 bytes over 2.5 s is 1682636.8, rounded to 1682637. Counting the last block as a
    // whole one would give 1703936.
    EXPECT_EQ(report["bytes_per_second"], static_cast<uint64_t>(SHORT_END / 2.5 + 0.5));
}

TEST(ReportJson, ErrorsAreExactlyTheFailingBlocks)
{
    // Block 64 is the short last one, so a failure there also checks the offset of a block that is
    // not full size. Block 10 is slow but does not fail: it must show among the slowest and not
    // among the errors.
    auto rec = recorded_test(SHORT_END, {{0, EIO}, {30, EIO}, {64, ENXIO}}, {{10, 600000}});
    const json report = report_of(*rec);

    // Offsets are block times 65536 and LBAs are offset over 512: block 30 gives 1966080 and 3840.
    const json expected_errors = json::parse(R"([
        {"kind": "io", "phase": "read", "offset": 0, "lba": 0, "errno": 5, "error": "Input/output error", "sectors": null},
        {"kind": "io", "phase": "read", "offset": 1966080, "lba": 3840, "errno": 5, "error": "Input/output error",
         "sectors": null},
        {"kind": "io", "phase": "read", "offset": 4194304, "lba": 8192, "errno": 6, "error": "No such device or address",
         "sectors": null}
    ])");
    EXPECT_EQ(report["errors"], expected_errors);

    uint64_t classes_sum = 0;
    // Failing blocks have a class of their own, so the sum over the classes must reach all 65
    // blocks: 61 fast, 1 slow and 3 in error.
    for (const auto &[label, count] : report["classes"].items())
        classes_sum += count.get<uint64_t>();
    EXPECT_EQ(classes_sum, report["blocks_done"].get<uint64_t>());
    EXPECT_EQ(report["blocks_done"], 65);
    EXPECT_EQ(report["blocks_total"], 65);
    EXPECT_EQ(report["classes"]["error"], 3);
    EXPECT_EQ(report["classes"][">500ms"], 1);
    EXPECT_EQ(report["classes"]["<3ms"], 61);

    // The last LBA is inclusive: 4206592 / 512 is 8216 sectors, numbered 0 to 8215.
    EXPECT_EQ(report["range"], json::parse(R"({"first_lba": 0, "last_lba": 8215, "logical_sector_bytes": 512})"));
    EXPECT_EQ(report["slowest"][0], json::parse(R"({"offset": 655360, "lba": 1280, "us": 600000, "flight_us": 600000})"));
    // More than 20 blocks were read without error, so this is the list's cap.
    EXPECT_EQ(report["slowest"].size(), 20u);
    EXPECT_EQ(report["latency_us"]["max"], 600000);
    // Within the histogram's 1/32 of the true figure.
    EXPECT_GE(report["latency_us"]["p50"], 200);
    EXPECT_LE(report["latency_us"]["p50"], 200 + 200 / 32);
    EXPECT_EQ(report["verdict"], "failing");
    EXPECT_EQ(report["report_version"], 2);
    EXPECT_EQ(report["test"], "read");
    EXPECT_EQ(report["device"], json::parse(R"({"path": "/dev/sdv", "name": "sdv",
        "model": "RIG TEST DISK", "serial": null, "wwn": null, "device_number": null,
        "capacity_bytes": 4206592, "logical_sector_bytes": 512})"));
    EXPECT_EQ(schema_problems(report.dump()), "");
}

TEST(ReportJson, ARunOfFailingBlocksIsOneEntryPerBlock)
{
    std::map<uint64_t, int> bad;
    for (uint64_t b = 5; b < 9; ++b)
        bad[b] = EIO;
    // Every other block, so that none of these ten touches another and each stays a failure of its
    // own in the record.
    for (uint64_t b = 20; b < 40; b += 2)
        bad[b] = EIO;
    auto rec = recorded_test(64 * BLOCK, bad);
    // 14 failing blocks make 11 records, one for the run and ten single ones. Without this the
    // test could pass with no run to expand.
    ASSERT_EQ(rec->failures.size(), 11u);  // the record keeps the run of four as one

    const json report = report_of(*rec);
    ASSERT_EQ(report["errors"].size(), bad.size());
    size_t i = 0;
    // The map iterates in ascending block order, so this also requires the errors to be sorted by
    // offset.
    for (const auto &[block, err] : bad) {
        EXPECT_EQ(report["errors"][i]["offset"], block * BLOCK) << i;
        EXPECT_EQ(report["errors"][i]["lba"], block * BLOCK / 512) << i;
        ++i;
    }
}

// A record in each state a report can describe.
struct ReportCase {
    const char *name;
    // Changes a recorded test in place. The lambdas in the table capture nothing, which lets them
    // convert to this plain function pointer.
    void (*shape)(DiskRecord &rec);
};

// Only the counters and the health differ between snapshots; the identity is fixed. The
// temperature is below zero so that a sign lost on the way to the report shows.
SmartSnapshot snapshot_with(std::map<std::string, uint64_t> counters, bool passed)
{
    SmartSnapshot snap;
    snap.protocol = "ATA";
    snap.model = "WDC WD140EDFZ";
    snap.serial = "9RK1XXXX";
    snap.firmware = "81.00A81";
    snap.power_on_hours = 1730;
    snap.temperature_celsius = -2;
    snap.health_passed = passed;
    snap.counters = std::move(counters);
    return snap;
}

const ReportCase report_cases[] = {
    {"clean", [](DiskRecord &) {}},
    {"write_zeros", [](DiskRecord &rec) { rec.test = "write-zeros"; }},
    {"interrupted",
     [](DiskRecord &rec) {
         // Doubling the total leaves the blocks done short of it, as in a run that was stopped.
         rec.blocks_total *= 2;
         rec.interrupted = true;
     }},
    {"smart_rose",
     [](DiskRecord &rec) {
         rec.smart.available = true;
         rec.smart.reason.clear();
         rec.smart.before = snapshot_with({{"ata_5", 0}, {"ata_197", 0}}, true);
         rec.smart.after = snapshot_with({{"ata_5", 0}, {"ata_197", 8}}, false);
     }},
    {"smart_unavailable", [](DiskRecord &rec) { rec.smart = smart_record_skipped("smartctl timed out"); }},
    {"smart_only_before",
     [](DiskRecord &rec) {
         // The first reading succeeded and the second gave none, only a reason.
         rec.smart = smart_record_of({snapshot_with({}, true), ""}, {std::nullopt, "smartctl timed out"});
     }},
    {"model_not_utf8",
     [](DiskRecord &rec) {
         // Bytes ff and fe occur nowhere in UTF-8, and c3 opens a two-byte sequence that the
         // string's end cuts off. The serial has a continuation byte with no lead.
         rec.device.model = "BAD\xff\xfe MODEL \xc3";
         rec.device.serial = "S\x80N";
     }},
    {"serial_and_no_model",
     [](DiskRecord &rec) {
         rec.device.model = "";
         rec.device.serial = "WD-1234";
     }},
};

TEST(ReportJson, EveryShapeOfReportValidatesAgainstTheSchema)
{
    std::string lines;
    for (const ReportCase &c : report_cases) {
        auto rec = recorded_test(16 * BLOCK, {{3, EIO}});
        c.shape(*rec);
        std::string text;
        // The JSON library throws by default when it serializes invalid UTF-8, so a case with such
        // text could fail here before any schema check.
        ASSERT_NO_THROW(text = report_json_text(*rec, verdict_of(*rec))) << c.name;
        ASSERT_TRUE(json::accept(text)) << c.name << ": " << text;
        // The reports are gathered so that the validator is called once for all of them.
        lines += text + "\n";
    }
    EXPECT_EQ(schema_problems(lines), "");
}

TEST(ReportJson, InvalidUtf8InDeviceTextBecomesReplacementCharacters)
{
    auto rec = recorded_test(4 * BLOCK, {});
    rec->device.model = "BAD\xff MODEL";
    const json report = report_of(*rec);
    // The one bad byte becomes one U+FFFD, which is ef bf bd in UTF-8, and the text around it
    // stays.
    EXPECT_EQ(report["device"]["model"], "BAD\xef\xbf\xbd MODEL");
}

TEST(ReportJson, SmartBeforeAfterAndWhatRose)
{
    auto rec = recorded_test(4 * BLOCK, {});
    rec->smart.available = true;
    rec->smart.reason.clear();
    rec->smart.before = snapshot_with({{"ata_5", 2}, {"ata_197", 0}, {"ata_199", 4}}, true);
    rec->smart.after = snapshot_with({{"ata_5", 2}, {"ata_197", 8}, {"ata_199", 5}}, true);
    const json report = report_of(*rec);
    // Each entry is the value before and after. The counter that stayed at 2 is left out.
    EXPECT_EQ(report["smart"]["rose"], json::parse(R"({"ata_197": [0, 8], "ata_199": [4, 5]})"));
    EXPECT_EQ(report["smart"]["before"]["counters"]["ata_5"], 2);
    EXPECT_EQ(report["smart"]["after"]["health"], "passed");
    EXPECT_EQ(report["smart"]["after"]["temperature_celsius"], -2);
    EXPECT_TRUE(report["smart"]["reason"].is_null());
    // No block failed and both snapshots passed their health check, so the verdict rests on the
    // counters that rose.
    EXPECT_EQ(report["verdict"], "failing");
}

// The validator must be able to say no, or the checks above prove nothing.
TEST(ReportJson, TheSchemaRejectsBrokenReports)
{
    // One block fails so that there is an entry in errors for the offset breakage to change.
    auto rec = recorded_test(4 * BLOCK, {{1, EIO}});
    const json good = report_of(*rec);
    const std::vector<std::pair<const char *, void (*)(json &)>> breakages = {
        {"no errors", [](json &r) { r.erase("errors"); }},
        {"unknown verdict", [](json &r) { r["verdict"] = "fine"; }},
        {"negative offset", [](json &r) { r["errors"][0]["offset"] = -1; }},
        {"local time", [](json &r) { r["started"] = "2026-12-23 22:33:44"; }},
        {"available without readings", [](json &r) { r["smart"]["available"] = true; }},
        {"class missing", [](json &r) { r["classes"].erase("<3ms"); }},
    };
    for (const auto &[name, breakage] : breakages) {
        // A fresh copy each time, so that one breakage cannot hide behind an earlier one.
        json broken = good;
        breakage(broken);
        EXPECT_NE(schema_problems(broken.dump()), "") << name;
    }
}

}  // namespace
