// SPDX-License-Identifier: GPL-2.0-or-later
// A disk slower than its batch: compared only with disks of its model and
// size (of its size, where no model is known) whose tests ran through,
// against the median of the others, and at most weak for that alone; why a
// disk was not compared; the table and the files of the batch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "record/batch.h"
#include "writers/batch_files.h"
#include "writers/batch_table.h"

namespace {

// Bytes of a four-terabyte disk, not of one terabyte. TB / 2 and TB / 4 serve as other sizes, and
// the CSV test spells out 4000787030016 and 2000393515008, so those texts change with this value.
constexpr uint64_t TB = 4000787030016;
constexpr double MB = 1e6;

// The defaults describe a disk that counts: its test ran through and its pass took a minute. A
// case spells out only what takes a disk out of the comparison, such as a stopped test or a pass
// of 0.01 s.
BatchMember member(const char *model, uint64_t size, double mb_per_s, bool complete = true, double seconds = 60)
{
    // Filled by position, so the values must keep the order of BatchMember's fields.
    return {model, size, mb_per_s * MB, complete, seconds};
}

TEST(Batch, ADiskBelowHalfTheMedianOfItsSiblingsIsSlower)
{
    const struct {
        const char *what;
        std::vector<BatchMember> members;
        // One entry for each member, in the same order. The limit is half the median of the
        // others: 101 against two disks at 200 passes (half is 100), while 40 against 100 is
        // slower (half is 50).
        std::vector<bool> slower;
    } cases[] = {
        {"three of a model, one far behind", {member("ST4000", TB, 314), member("ST4000", TB, 142), member("ST4000", TB, 58)},
         {false, false, true}},
        // 58 against the median of 314 and 142 (228): below 114.
        {"just above half the median", {member("ST4000", TB, 200), member("ST4000", TB, 200), member("ST4000", TB, 101)},
         {false, false, false}},
        {"two disks", {member("ST4000", TB, 100), member("ST4000", TB, 40)}, {false, true}},
        {"another size is another batch", {member("ST4000", TB, 314), member("ST4000", TB / 2, 58)}, {false, false}},
        {"another model is another batch", {member("ST4000", TB, 314), member("WD40", TB, 58)}, {false, false}},
        // Loop devices and many USB bridges have no model: their size alone
        // makes the batch, never with a disk whose model is known.
        {"no model: a batch by size", {member("", TB, 314), member("", TB, 58)}, {false, true}},
        {"no model, other sizes", {member("", TB, 314), member("", TB / 2, 58)}, {false, false}},
        {"no model is no other model's batch", {member("ST4000", TB, 314), member("", TB, 58)}, {false, false}},
        {"padding is no other model", {member("ST4000  ", TB, 314), member("ST4000", TB, 58)}, {false, true}},
        // A stopped test's rate says nothing: it is neither judged nor a yardstick.
        {"a stopped disk is left out", {member("ST4000", TB, 314), member("ST4000", TB, 20, false),
                                        member("ST4000", TB, 300)}, {false, false, false}},
        {"alone", {member("ST4000", TB, 58)}, {false}},
        // A pass of a few milliseconds (a small disk, a short range) times
        // the cache and the scheduler: neither judged nor a yardstick.
        {"a pass too short to tell", {member("", TB, 1929), member("", TB, 736, true, 0.01), member("", TB, 1900)},
         {false, false, false}},
        {"too short a yardstick", {member("", TB, 9000, true, 0.02), member("", TB, 58)}, {false, false}},
        {"a tenth of a second is judged", {member("", TB, 314), member("", TB, 58, true, 0.1)}, {false, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<BatchFinding> found = batch_findings(c.members);
        // A wrong count ends the test here, since the loop below uses the positions of found to
        // index c.slower.
        ASSERT_EQ(found.size(), c.slower.size());
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_EQ(found[i].slower, c.slower[i]) << "disk " << i;
    }
    // Taken by position, so the three-disk case has to stay first. Its slow disk has two others,
    // and an even count gives the mean of the middle pair: (314 + 142) / 2 = 228.
    const std::vector<BatchFinding> three = batch_findings(cases[0].members);
    EXPECT_DOUBLE_EQ(three[2].median_of_others, 228 * MB);
}

TEST(Batch, SlowerMakesAtMostWeakWithItsReason)
{
    const BatchFinding slower{.slower = true, .bytes_per_second = 58.04 * MB, .median_of_others = 228.0 * MB};
    const char *reason = "slower than its batch: 58.0 MB/s against a median of 228.0 MB/s";
    // Each starting verdict gets the same finding. Only healthy changes, to weak; failing must not
    // be softened to weak, nor interrupted replaced by it.
    for (const Verdict before : {Verdict::healthy, Verdict::weak, Verdict::failing, Verdict::interrupted}) {
        SCOPED_TRACE(verdict_name(before));
        VerdictResult v{before, {"what the test found"}};
        batch_apply(v, slower);
        EXPECT_EQ(v.verdict, before == Verdict::healthy ? Verdict::weak : before);
        // The batch's reason goes after the test's own, and is added even where the verdict stays
        // as it was.
        EXPECT_EQ(v.reasons, (std::vector<std::string>{"what the test found", reason}));
    }
    VerdictResult fine{Verdict::healthy, {"fine"}};
    // slower is left at its default, which has to be false: a finding with just a rate and a
    // median changes neither the verdict nor the reasons.
    batch_apply(fine, BatchFinding{.bytes_per_second = 300 * MB, .median_of_others = 228 * MB});
    EXPECT_EQ(fine.verdict, Verdict::healthy);
    EXPECT_EQ(fine.reasons.size(), 1u);
}

TEST(Batch, ADiskNotComparedSaysWhy)
{
    // The expected rows below are matched by index. Disk 1 was stopped, which leaves disk 0
    // without a sibling although model and size agree. Disks 3 and 4 have each other, disk 5 is
    // alone in its size, and disk 6 shares theirs but ran too briefly.
    const std::vector<BatchMember> members = {
        member("ST4000", TB, 314),        member("ST4000", TB, 20, false), member("WD40", TB, 100),
        member("", TB / 2, 29.4),         member("", TB / 2, 7.1),         member("", TB / 4, 30),
        member("", TB / 2, 900, true, 0.03),
    };
    const struct {
        // True for a disk without a model even when it was not compared, as for the last two.
        bool by_size;
        const char *not_compared;
    } expected[] = {
        {false, "no other disk of its model and size ran through"},
        {false, "its test did not run through"},
        {false, "no other disk of its model and size ran through"},
        {true, ""},
        {true, ""},
        {true, "no model known, and no other disk of its size without one ran through"},
        {true, "its pass took 0.03 s, too short to tell its rate"},
    };
    const std::vector<BatchFinding> found = batch_findings(members);
    ASSERT_EQ(found.size(), std::size(expected));
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].by_size, expected[i].by_size);
        EXPECT_EQ(found[i].not_compared, expected[i].not_compared);
    }
    // Its only yardstick is disk 3 at 29.4 MB/s, so the limit is 14.7 and 7.1 falls below it. Disk
    // 6 at 900 MB/s does not enter the median.
    EXPECT_TRUE(found[4].slower);
}

// Four rows as a run of several disks gives them.
std::vector<BatchRow> four_rows()
{
    // The tests pick rows by position, so their order matters. sdc has no serial and a model that
    // a spreadsheet would take for a formula; sdd has a terminal escape sequence in its serial and
    // no model; sde has commas in its reason. A serial or model left out must come out as unknown.
    return {
        {.device = "/dev/sdb", .serial = "ZC1001", .verdict = "healthy", .bytes_per_second = 314.2e6,
         .model = "ST4000NM", .wwn = "0x5000c500a1b2c3d4", .capacity_bytes = TB, .report = "sdb-20270104T100000Z-read.json"},
        {.device = "/dev/sdc", .verdict = "failing", .bytes_per_second = 142.0e6, .slow_blocks = 3, .failing_blocks = 12,
         .not_compared = "no other disk of its model and size ran through", .model = "=HYPERLINK(\"x\")",
         .capacity_bytes = TB},
        {.device = "/dev/sdd", .serial = "ZC1\x1b[2J", .verdict = "weak", .bytes_per_second = 58.0e6,
         .slower_than_batch = true, .by_size = true, .capacity_bytes = TB / 2},
        {.device = "/dev/sde", .verdict = "not tested", .not_tested = "in use, by me, now"},
    };
}

// Compares the whole text, so widths, alignment and notes are all fixed. Unknown values become
// dashes, and the escape byte in sdd's serial is spelled out so that it cannot act on the
// terminal.
TEST(BatchTable, OneAlignedRowADiskTheSlowerMarked)
{
    const std::vector<BatchRow> rows = four_rows();
    EXPECT_EQ(batch_table_text(rows),
              "Batch:\n"
              "  DEVICE    SERIAL      VERDICT      MB/s  SLOW  FAILING\n"
              "  /dev/sdb  ZC1001      healthy     314.2     0        0\n"
              "  /dev/sdc  -           failing     142.0     3       12  not compared: no other disk of its model "
              "and size ran through\n"
              "  /dev/sdd  ZC1\\x1b[2J  weak         58.0     0        0  slower than its batch (by size: no model "
              "known)\n"
              "  /dev/sde  -           not tested      -     -        -\n");
    // The same disk, by_size still set but no longer slower, gets the other note. The 0 that
    // starts the searched text is the FAILING column, so the note must follow the figures
    // directly.
    BatchRow by_size = rows[2];
    by_size.slower_than_batch = false;
    EXPECT_NE(batch_table_text({by_size}).find("0  compared by size: no model known\n"), std::string::npos);
}

// The files hold every disk, what is unknown as null (JSON) or empty (CSV),
// a comma or a quote in a field quoted, and a formula kept as text.
TEST(BatchFiles, EveryDiskWithItsSerialVerdictRateAndFailingBlocks)
{
    const std::vector<BatchRow> rows = four_rows();
    // parse throws on malformed text and at throws on a missing key, so the null checks below need
    // the key to be present with a null value.
    const nlohmann::json j = nlohmann::json::parse(batch_json_text(rows, "read"));
    EXPECT_EQ(j.at("batch_version"), 1);
    EXPECT_EQ(j.at("test"), "read");
    ASSERT_EQ(j.at("disks").size(), 4u);
    const nlohmann::json &sdb = j["disks"][0], &sdc = j["disks"][1], &sdd = j["disks"][2], &sde = j["disks"][3];
    EXPECT_EQ(sdb.at("serial"), "ZC1001");
    EXPECT_EQ(sdb.at("wwn"), "0x5000c500a1b2c3d4");
    EXPECT_EQ(sdb.at("bytes_per_second"), 314.2e6);
    EXPECT_EQ(sdb.at("compared_by"), "model and size");
    EXPECT_EQ(sdb.at("report"), "sdb-20270104T100000Z-read.json");
    EXPECT_TRUE(sdc.at("serial").is_null());
    EXPECT_EQ(sdc.at("failing_blocks"), 12);
    EXPECT_EQ(sdc.at("slow_blocks"), 3);
    EXPECT_TRUE(sdc.at("compared_by").is_null());
    EXPECT_EQ(sdc.at("not_compared"), "no other disk of its model and size ran through");
    // Once parsed, the serial has its real escape byte again, unlike in the table.
    EXPECT_EQ(sdd.at("serial"), "ZC1\x1b[2J");
    EXPECT_EQ(sdd.at("verdict"), "weak");
    EXPECT_EQ(sdd.at("slower_than_batch"), true);
    EXPECT_EQ(sdd.at("compared_by"), "size");
    EXPECT_TRUE(sdd.at("model").is_null());
    EXPECT_EQ(sde.at("verdict"), "not tested");
    // Null rather than 0, so that a disk not tested cannot be read as one without failing blocks.
    EXPECT_TRUE(sde.at("bytes_per_second").is_null());
    EXPECT_TRUE(sde.at("failing_blocks").is_null());
    EXPECT_EQ(sde.at("not_tested"), "in use, by me, now");

    // Each row has the header's fourteen fields and ends in CR LF. The model that starts with =
    // gets an apostrophe in front, and its inner quotes are doubled. The untested disk still says
    // no under slower_than_batch, while its figures stay empty.
    EXPECT_EQ(batch_csv_text(rows),
              "device,model,serial,wwn,capacity_bytes,verdict,bytes_per_second,slow_blocks,failing_blocks,"
              "slower_than_batch,compared_by,not_compared,report,not_tested\r\n"
              "/dev/sdb,ST4000NM,ZC1001,0x5000c500a1b2c3d4,4000787030016,healthy,314200000,0,0,no,model and size,,"
              "sdb-20270104T100000Z-read.json,\r\n"
              "/dev/sdc,\"'=HYPERLINK(\"\"x\"\")\",,,4000787030016,failing,142000000,3,12,no,,"
              "no other disk of its model and size ran through,,\r\n"
              "/dev/sdd,,ZC1\x1b[2J,,2000393515008,weak,58000000,0,0,yes,size,,,\r\n"
              "/dev/sde,,,,,not tested,,,,no,,,,\"in use, by me, now\"\r\n");
}

// Beside the reports, together, mode 0644, and never over another batch's.
TEST(BatchFiles, WrittenTogetherNeverOverAnotherRunsFiles)
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char dir_template[] = "/tmp/vardo-batch-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::vector<BatchRow> rows = four_rows();
    const timespec started{1799056800, 0};  // 2027-01-04 10:00:00 UTC
    const std::string stem = batch_file_stem(started);
    EXPECT_EQ(stem, "batch-20270104T100000Z");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // batch is written. Only the CSV name is taken; the JSON name is still free.
    std::ofstream(dir + "/" + stem + ".csv") << "another run's\n";
    BatchFiles files;
    std::string error;
    ASSERT_TRUE(batch_files_write(dir, stem, rows, "write-zeros", &files, &error)) << error;
    // Both names move on to -2 although only the CSV was taken, so the two files of a batch keep
    // one stem.
    EXPECT_EQ(files.json, dir + "/" + stem + "-2.json");
    EXPECT_EQ(files.csv, dir + "/" + stem + "-2.csv");
    std::stringstream kept, csv;
    kept << std::ifstream(dir + "/" + stem + ".csv").rdbuf();
    EXPECT_EQ(kept.str(), "another run's\n");
    csv << std::ifstream(files.csv).rdbuf();
    EXPECT_EQ(csv.str(), batch_csv_text(rows));
    struct stat st{};
    ASSERT_EQ(stat(files.json.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits, with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(batch_files_write(dir + "/none", stem, rows, "read", &files, &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

}  // namespace
