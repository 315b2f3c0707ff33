// SPDX-License-Identifier: GPL-2.0-or-later
// The report folder's pages without a browser: every device text escaped
// wherever a page shows it, the hostile entries of a folder refused with
// their reason (and none of them followed, waited on or written over), the
// details a page shows read back from a report, the batch's slower disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_text.h"
#include "record/block_classes.h"
#include "record/disk_record.h"
#include "record/verdict.h"
#include "writers/html_batch_page.h"
#include "writers/html_disk_page.h"
#include "writers/html_files.h"
#include "writers/html_page.h"
#include "writers/report_details.h"
#include "writers/report_files.h"
#include "writers/report_seal.h"
#include "writers/report_trust.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own under /tmp, 0700, removed after the test.
class Scratch {
public:
    Scratch()
    {
        char name[] = "/tmp/vardo-html-test-XXXXXX";
        path_ = mkdtemp(name) != nullptr ? name : "";
    }
    ~Scratch()
    {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

using html_test::count_of;
using html_test::read_all;

SmartSnapshot reading(uint64_t pending, int64_t celsius)
{
    SmartSnapshot s;
    s.protocol = "ATA";
    s.model = "ACME";
    s.temperature_celsius = celsius;
    s.health_passed = true;
    s.counters = {{"ata_5", 0}, {"ata_197", pending}};
    return s;
}

// A read test of 256 blocks of 200 us, the bad blocks failing with EIO.
std::unique_ptr<DiskRecord> recorded(const std::string &model, const std::string &serial,
                                     const std::map<uint64_t, int> &bad = {}, time_t started = 1798064024)
{
    auto rec = std::make_unique<DiskRecord>();
    rec->device = {"/dev/sdq", "sdq", model, serial, 256 * 65536, 512, std::nullopt, 0};
    rec->test = "read";
    rec->blocks_total = 256;
    rec->end_bytes = rec->device.capacity_bytes;
    record_start(*rec);
    for (uint64_t b = 0; b < 256; ++b)
        record_block(*rec, b, 200, bad.count(b) ? bad.at(b) : 0);
    record_finish(*rec, false);
    rec->started = rec->run_started = {started, 0};
    rec->seconds = rec->pass_seconds = 0.5;
    rec->smart = smart_record_of({reading(0, 30), ""}, {reading(bad.empty() ? 0 : 8, 41), ""});
    return rec;
}

ShownReport shown_of(std::unique_ptr<DiskRecord> rec)
{
    ShownReport shown;
    shown.file = "sdq-20261223T221344Z-read.json";
    shown.page = "sdq-20261223T221344Z-read.html";
    shown.anchor = "sdq-20261223T221344Z-read";
    shown.verdict = verdict_of(*rec);
    shown.rec = std::move(*rec);
    return shown;
}

// Markup, a right-to-left override and quotes in every device text: shown
// as text on both pages, the page's own script the only one.
TEST(HtmlPages, DeviceTextIsEscapedWhereverAPageShowsIt)
{
    const std::string hostile = "<script>alert(1)</script>\u202e\"'&<img src=x>";
    ShownReport shown = shown_of(recorded(hostile, hostile));
    shown.rec.device.path = "/dev/" + hostile;
    shown.rec.stop_reason = hostile;
    shown.verdict.reasons.push_back(hostile);
    shown.rec.test = "write-zeros";
    shown.rec.pattern = hostile;
    shown.details.smart_before = reading(0, 30);
    shown.details.smart_before->model = hostile;
    shown.details.smart_after = shown.details.smart_before;
    shown.details.self_test = hostile;
    const HtmlIndexRow row = html_index_row(shown);
    const struct {
        const char *page;
        std::string html;
    } pages[] = {
        {"disk page", html_disk_page(shown, "index.html")},
        {"index", html_batch_page(hostile, {row}, {{hostile + ".json", hostile}})},
    };
    for (const auto &p : pages) {
        SCOPED_TRACE(p.page);
        EXPECT_EQ(count_of(p.html, "<script"), 1u);
        EXPECT_EQ(count_of(p.html, "<img"), 0u);
        EXPECT_EQ(p.html.find("\u202e"), std::string::npos);
        EXPECT_NE(p.html.find("&lt;script&gt;alert(1)&lt;/script&gt;\\xe2\\x80\\xae&quot;&apos;&amp;"),
                  std::string::npos);
    }
}

TEST(HtmlPages, LinksStayWithinTheFolder)
{
    const struct {
        const char *name, *target;
    } cases[] = {
        {"sdb-20261223T221344Z-read.html", "./sdb-20261223T221344Z-read.html"},
        {"javascript:alert(1)", "./javascript%3Aalert%281%29"},
        {"../x\"y", "./..%2Fx%22y"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(html_link_target(c.name), c.target) << c.name;
}

TEST(HtmlPages, OnlyReportNamesAreTakenFromTheFolder)
{
    const struct {
        const char *name;
        bool report;
    } cases[] = {
        {"sdb-20261223T221344Z-read.json", true},
        {"sdb-20261223T221344Z-write-zeros-2.json", true},
        {"batch-20261223T221344Z.json", false},
        {".sdb-x.json.tmp-0123456789abcdef", false},
        {".hidden.json", false},
        {"sdb-20261223T221344Z-read.svg", false},
        {"a b.json", false},
        {"a\"<b>.json", false},
        {".json", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(html_report_name(c.name), c.report) << c.name;
    const struct {
        const char *name;
        bool rewrite;
    } rewrites[] = {
        {"sdb-20261223T221344Z-rewrite.json", true},   {"sdb-20261223T221344Z-rewrite-12.json", true},
        {"sdb-20261223T221344Z-read.json", false},     {"rewrite-20261223T221344Z-read.json", false},
        {"sdb-20261223T221344Z-rewrite-.json", false},
    };
    for (const auto &c : rewrites)
        EXPECT_EQ(html_rewrite_report_name(c.name), c.rewrite) << c.name;
}

class HtmlFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.file("reports");
        key_dir_ = scratch_.file("key");
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        std::string error;
        std::optional<SealKey> made = SealKey::open(key_dir_, true, &error);
        ASSERT_TRUE(made) << error;
        key_.emplace(*made);
    }

    std::string write_report(const DiskRecord &rec, bool sealed = true)
    {
        ReportFiles files;
        std::string error;
        EXPECT_TRUE(report_files_write(dir_, rec, verdict_of(rec), 4096, &files, &error, sealed ? &*key_ : nullptr))
            << error;
        return fs::path(files.json).filename();
    }

    Scratch scratch_;
    std::string dir_, key_dir_;
    std::optional<SealKey> key_;
};

// Planted entries are refused with their reason: none is followed (the
// link's target is not shown), none is waited on (the FIFO), none makes
// the rest go unshown.
TEST_F(HtmlFolder, HostileEntriesAreRefusedAndTheReportsShown)
{
    const std::string healthy = write_report(*recorded("ACME", "S1"));
    const std::string failing = write_report(*recorded("ACME", "S2", {{7, 5}}, 1798064100), false);
    ASSERT_EQ(symlink((dir_ + "/" + healthy).c_str(), (dir_ + "/link.json").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo.json").c_str(), 0600), 0);
    std::ofstream(dir_ + "/garbage.json") << "not json";
    fs::copy_file(dir_ + "/" + healthy, dir_ + "/open.json");
    ASSERT_EQ(chmod((dir_ + "/open.json").c_str(), 0666), 0);
    std::ofstream(dir_ + "/batch-20261223T221344Z.json") << "{}";

    HtmlPagesWritten written;
    std::string error;
    ASSERT_TRUE(html_pages_write(dir_, &written, &error, key_dir_)) << error;
    EXPECT_EQ(written.pages, 2u);
    std::map<std::string, std::string> refused;
    for (const HtmlRefusal &r : written.refused)
        refused[r.file] = r.reason;
    EXPECT_EQ(refused.size(), 4u);
    EXPECT_NE(refused["link.json"].find("symbolic link"), std::string::npos) << refused["link.json"];
    EXPECT_NE(refused["fifo.json"].find("not a regular file"), std::string::npos) << refused["fifo.json"];
    EXPECT_NE(refused["garbage.json"].find("not JSON"), std::string::npos) << refused["garbage.json"];
    EXPECT_NE(refused["open.json"].find("writable by group or others"), std::string::npos) << refused["open.json"];

    const std::string index = read_all(dir_ + "/index.html");
    EXPECT_EQ(count_of(index, "<tr><td data-key=\"/dev/sdq\">"), 2u);
    // Newest first; the unsealed one said so.
    EXPECT_LT(index.find(failing.substr(0, failing.size() - 5) + ".html"),
              index.find(healthy.substr(0, healthy.size() - 5) + ".html"));
    EXPECT_EQ(count_of(index, "<span class=\"note\">not sealed by this machine</span>"), 1u);
    EXPECT_NE(index.find("fifo.json: not a regular file"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/index.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/" + failing.substr(0, failing.size() - 5) + ".html"));
}

// An index.html that is not a regular file is not written through: the
// pages fail and the link's target stays as it was.
TEST_F(HtmlFolder, APlantedIndexIsNotWrittenThrough)
{
    write_report(*recorded("ACME", "S1"));
    const std::string target = scratch_.file("target");
    std::ofstream(target) << "kept";
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/index.html").c_str()), 0);
    HtmlPagesWritten written;
    std::string error;
    EXPECT_FALSE(html_pages_write(dir_, &written, &error, key_dir_));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_all(target), "kept");
}

// A report named index.json would have index.html for its page: it is not
// shown, with its reason, and the index stays the folder's index.
TEST_F(HtmlFolder, AReportWhosePageWouldBeTheIndexIsRefused)
{
    const std::string shown = write_report(*recorded("ACME", "S1"));
    fs::copy_file(dir_ + "/" + shown, dir_ + "/index.json");
    HtmlPagesWritten written;
    std::string error;
    ASSERT_TRUE(html_pages_write(dir_, &written, &error, key_dir_)) << error;
    EXPECT_EQ(written.pages, 1u);
    ASSERT_EQ(written.refused.size(), 1u);
    EXPECT_EQ(written.refused[0].file, "index.json");
    EXPECT_NE(written.refused[0].reason.find("index.html"), std::string::npos) << written.refused[0].reason;
    const std::string index = read_all(dir_ + "/index.html");
    EXPECT_EQ(count_of(index, "<tr><td data-key=\"/dev/sdq\">"), 1u);
    EXPECT_EQ(index.find("href=\"./index.html\""), std::string::npos);
}

// What the page shows besides the record comes back from the report: the
// SMART readings, the counter that rose, how it ran; and the page marks
// the changed attribute.
TEST_F(HtmlFolder, TheDetailsComeBackFromTheReport)
{
    std::unique_ptr<DiskRecord> rec = recorded("ACME", "S2", {{7, 5}});
    rec->io.queue_depth = 16;
    rec->io.engine = "io_uring";
    const std::string name = write_report(*rec);
    const int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ShownReport shown;
    std::string error;
    const bool loaded =
        report_load_shown(folder, name, &*key_, shown.rec, shown.verdict, &shown.details, &shown.seal, &error);
    close(folder);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(shown.seal, SealState::sealed);
    EXPECT_EQ(shown.details.smart_rose.at("ata_197"), std::make_pair(uint64_t{0}, uint64_t{8}));
    ASSERT_TRUE(shown.details.smart_after);
    EXPECT_EQ(shown.details.smart_after->counters.at("ata_197"), 8u);
    EXPECT_EQ(shown.details.temperature_max, 41);
    EXPECT_EQ(shown.details.queue_depth, 16);
    EXPECT_EQ(shown.details.engine, "io_uring");
    shown.page = "p.html";
    shown.anchor = "p";
    const std::string page = html_disk_page(shown, "index.html");
    EXPECT_NE(page.find("<tr class=\"changed\"><td>current pending sectors (ATA attribute 197) (rose)</td>"
                        "<td class=\"num\">0</td><td class=\"num\">8</td>"),
              std::string::npos);
    EXPECT_EQ(count_of(page, "class=\"changed\""), 1u);
    // The failing block in the device's sectors, with its phase.
    EXPECT_NE(page.find("<td class=\"num\">896</td><td class=\"num\">1023</td><td class=\"num\">1</td><td>read</td>"),
              std::string::npos);
}

// A random pattern's test: its pattern and seed, and the block that held
// another block's data, named with that block's LBA.
TEST_F(HtmlFolder, ARandomPatternsMismatchNamesTheBlockWhoseDataItHeld)
{
    std::unique_ptr<DiskRecord> rec = recorded("ACME", "S3");
    rec->test = "write-zeros";
    rec->pattern = "random";
    rec->pattern_seed = 0x0123456789abcdefull;
    rec->verify = rec->verify_ran = true;
    rec->verify_blocks_done = 256;
    rec->verify_verified = 255;
    rec->mismatches.push_back({40, 40 * 65536, RECORD_NO_WRAP, 8 * 65536});
    rec->class_counts[CLASS_MISMATCH] = 1;
    const std::string name = write_report(*rec);
    HtmlPagesWritten written;
    std::string error;
    ASSERT_TRUE(html_pages_write(dir_, &written, &error, key_dir_)) << error;
    ASSERT_TRUE(written.refused.empty()) << written.refused[0].reason;
    const std::string page = read_all(dir_ + "/" + name.substr(0, name.size() - 5) + ".html");
    EXPECT_NE(page.find("<th>Pattern</th><td>random, seed 0123456789abcdef</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>read_back</td><td>mismatch</td><td>read back other data, first at LBA 5120; it holds "
                        "the data of LBA 1024</td>"),
              std::string::npos);
}

// The temperature as the test's watch keeps it in the record and the
// report writer writes it comes back to the page: its series drawn, its
// range and limits said, its highest in the index's row.
TEST_F(HtmlFolder, TheWatchedTemperatureOfARecordIsOnItsPage)
{
    std::unique_ptr<DiskRecord> rec = recorded("ACME", "S5");
    rec->temperature.watched = true;
    rec->temperature.source = "hwmon";
    rec->temperature.warning_celsius = 50;
    for (int i = 0; i <= 12; ++i)
        temperature_note(rec->temperature, i * TEMPERATURE_SERIES_SECONDS, 40 + i);
    const std::string name = write_report(*rec);
    HtmlPagesWritten written;
    std::string error;
    ASSERT_TRUE(html_pages_write(dir_, &written, &error, key_dir_)) << error;
    ASSERT_TRUE(written.refused.empty()) << written.refused[0].reason;
    const std::string page = read_all(dir_ + "/" + name.substr(0, name.size() - 5) + ".html");
    EXPECT_NE(page.find("<th>Temperature</th><td>40 to 52 \u00b0C (hwmon); warning at 50 \u00b0C, 20 min 00 s at or "
                        "above it</td>"),
              std::string::npos)
        << page.substr(page.find("<th>Temperature"), 200);
    EXPECT_NE(page.find("<div class=\"plot temperature\">"), std::string::npos);
    EXPECT_NE(page.find(">warning 50 \u00b0C</text>"), std::string::npos);
    EXPECT_NE(read_all(dir_ + "/index.html").find("<td class=\"num\" data-key=\"52.0\">52 \u00b0C</td>"),
              std::string::npos);
}

// A resumed test: a row for each of its runs, where it began and what it did.
TEST_F(HtmlFolder, EachRunOfAResumedTestHasItsRow)
{
    std::unique_ptr<DiskRecord> rec = recorded("ACME", "S4");
    RecordRun first;
    first.started = {1798064024, 0};
    first.finished = {1798064624, 0};
    first.blocks = 100;
    first.seconds = first.pass_seconds = 600;
    rec->earlier_runs = {first};
    rec->blocks_done_before = 100;
    rec->run_first_block = 100;
    rec->run_started = {1798068000, 0};
    const std::string name = write_report(*rec);
    HtmlPagesWritten written;
    std::string error;
    ASSERT_TRUE(html_pages_write(dir_, &written, &error, key_dir_)) << error;
    ASSERT_TRUE(written.refused.empty()) << written.refused[0].reason;
    const std::string page = read_all(dir_ + "/" + name.substr(0, name.size() - 5) + ".html");
    EXPECT_NE(page.find("<tr><td class=\"num\">1</td><td>2026-12-23T22:13:44Z</td><td>2026-12-23T22:23:44Z</td>"
                        "<td class=\"num\">0</td><td class=\"num\">100</td><td class=\"num\">10 min 00 s</td></tr>"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><td class=\"num\">2</td><td>2026-12-23T23:20:00Z</td>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"num\">100</td><td class=\"num\">156</td>"), std::string::npos);
}

// A folder of more reports than the index holds sections of: a row and a
// page for each, a section for the newest ones only.
TEST_F(HtmlFolder, TheIndexHoldsTheSectionsOfTheNewestReportsOnly)
{
    const size_t reports = HTML_INDEX_SECTIONS_MAX + 2;
    for (size_t i = 0; i < reports; ++i) {
        std::unique_ptr<DiskRecord> rec = recorded("ACME", 'S' + std::to_string(i), {}, 1798064024 + 60 * i);
        rec->device.name = "sd" + std::to_string(i);
        write_report(*rec);
    }
    HtmlPagesWritten written;
    std::string error;
    ASSERT_TRUE(html_pages_write(dir_, &written, &error, key_dir_)) << error;
    EXPECT_EQ(written.pages, reports);
    const std::string index = read_all(dir_ + "/index.html");
    EXPECT_EQ(count_of(index, "<tr><td data-key=\"/dev/sdq\">"), reports);
    EXPECT_EQ(count_of(index, "<section class=\"disk\""), HTML_INDEX_SECTIONS_MAX);
    // The two oldest, sd0 and sd1, have none.
    EXPECT_EQ(index.find("id=\"disk-sd0-"), std::string::npos);
    EXPECT_EQ(index.find("id=\"disk-sd1-"), std::string::npos);
    EXPECT_NE(index.find("id=\"disk-sd2-"), std::string::npos);
}

// The report's temperature: the watch's lowest and highest (not the SMART
// readings'), its series drawn with the drive's limits, the time above
// them and the pauses said; a point that is not one is left out.
TEST(HtmlPages, TheTemperatureComesFromTheReportsSeries)
{
    const nlohmann::json report = nlohmann::json::parse(R"({
        "smart": {"available": true, "before": {"temperature_celsius": 20}, "after": {"temperature_celsius": 30}},
        "temperature": {"source": "hwmon", "min_celsius": 33, "max_celsius": 58, "warning_celsius": 55,
                        "critical_celsius": 60, "seconds_above_warning": 1200, "seconds_above_critical": 0,
                        "series": [{"seconds": 0, "celsius": 33}, {"seconds": 600, "celsius": 47},
                                   {"seconds": "later", "celsius": 50}, {"seconds": 1200, "celsius": 58}],
                        "pauses": [{"seconds": 1300, "celsius": 60, "paused_seconds": 300}], "paused_seconds": 300}})");
    ShownReport shown = shown_of(recorded("ACME", "S1"));
    report_details_read(report, &shown.details);
    const ReportDetails &d = shown.details;
    ASSERT_EQ(d.temperature_series.size(), 3u);
    EXPECT_EQ(d.temperature_series[2].seconds, 1200);
    EXPECT_EQ(d.temperature_series[2].celsius, 58);
    EXPECT_EQ(d.temperature_min, 33);
    EXPECT_EQ(d.temperature_max, 58);
    const std::string page = html_disk_page(shown, "index.html");
    EXPECT_NE(page.find("<th>Temperature</th><td>33 to 58 \u00b0C (hwmon); warning at 55 \u00b0C, 20 min 00 s at or "
                        "above it; critical at 60 \u00b0C, 0.0 s at or above it; paused once, 5 min 00 s in all</td>"),
              std::string::npos);
    const size_t plot = page.find("<div class=\"plot temperature\">");
    ASSERT_NE(plot, std::string::npos);
    EXPECT_NE(page.find(">warning 55 \u00b0C</text>", plot), std::string::npos);
    EXPECT_NE(page.find(">critical 60 \u00b0C</text>", plot), std::string::npos);
    EXPECT_EQ(html_index_row(shown).temperature_max, 58);
}

HtmlIndexRow rate_row(const std::string &device, double mb_per_s)
{
    HtmlIndexRow row;
    row.device = device;
    row.model = "ACME";
    row.capacity_bytes = 4000000000000;
    row.test = "read";
    row.verdict = "healthy";
    row.mb_per_s = mb_per_s;
    row.pass_seconds = 100;
    row.complete = true;
    return row;
}

// The batch's median, and the one disk below half of it marked, in its row
// and in the batch's line; another model's disk is not compared with them.
TEST(HtmlPages, TheDiskSlowerThanHalfTheBatchIsMarked)
{
    std::vector<HtmlIndexRow> rows = {rate_row("/dev/sda", 200), rate_row("/dev/sdb", 210), rate_row("/dev/sdc", 190),
                                      rate_row("/dev/sdd", 90), rate_row("/dev/sde", 20)};
    rows[4].model = "OTHER";
    const std::string page = html_batch_page("t", rows, {});
    EXPECT_NE(page.find("median <strong class=\"median\">195.0 MB/s</strong>"), std::string::npos) << page;
    EXPECT_NE(page.find("slower than half of it: <span class=\"slower\">/dev/sdd (90.0 MB/s)</span>"),
              std::string::npos);
    EXPECT_EQ(count_of(page, "(slower)"), 1u);
    EXPECT_NE(page.find("<span class=\"slower\">90.0 (slower)</span>"), std::string::npos);
}

}  // namespace
