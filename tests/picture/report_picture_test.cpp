// SPDX-License-Identifier: GPL-2.0-or-later
// The picture in the report folder and drawn again from a kept report: the
// report holds the cells, the loader gives back the record the picture was
// drawn from, and --picture's document is byte for byte the folder's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "writers/picture_command.h"
#include "picture_support.h"
#include "writers/report_files.h"
#include "writers/report_json.h"
#include "writers/report_load.h"
#include "writers/report_svg.h"
#include "record/disk_record.h"
#include "record/verdict.h"

namespace {

namespace fs = std::filesystem;

// Sends records through the JSON report and back, and compares the redrawn picture byte for byte
// with one drawn from the record in memory. recorded builds the record, report_files_write or
// report_json_text turns it into a report, and picture_of_report runs the picture command on that
// report. The later tests edit the JSON in between, to imitate an older report, reorder or double
// its errors, break a field or push values to their limits. A byte comparison only holds if
// everything the picture shows survives the report unchanged.
struct Fault {
    uint64_t first, last;
    uint64_t us;
    int err;
};

// A read test of `blocks` blocks from `first_block` on, fast but for the
// faults, stopped after `done` blocks.
std::unique_ptr<DiskRecord> recorded(uint64_t first_block, uint64_t blocks, uint64_t done,
                                     const std::vector<Fault> &faults, const std::string &model)
{
    auto rec = std::make_unique<DiskRecord>();
    // The model also goes into the path, and the serial holds a control byte, so both must survive
    // the JSON. The capacity lies 4096 bytes past the last whole block, which makes end_bytes a
    // value that cannot be worked out from the block count.
    rec->device = {"/dev/disk/by-id/ata-" + model, "sdv", model, "S\x01N", (first_block + blocks) * 65536 + 4096, 512, {}};
    rec->test = "read";
    rec->first_block = first_block;
    rec->blocks_total = blocks;
    rec->end_bytes = rec->device.capacity_bytes;
    record_start(*rec);
    // Set after record_start, so that nothing the start stores replaces the fixed time.
    rec->started = {1798064024, 123456789};  // 2026-12-23T22:13:44Z
    for (uint64_t b = first_block; b < first_block + done; ++b) {
        // Thirteen different times from 350 to 830 us, so that medians and maxima are not one
        // constant that a mixed-up field could match by luck.
        uint64_t us = 350 + b % 13 * 40;
        int err = 0;
        // Both ends of a fault are inclusive, and where two overlap the later one in the list
        // wins.
        for (const Fault &f : faults)
            if (b >= f.first && b <= f.last) {
                us = f.us;
                err = f.err;
            }
        record_block(*rec, b, us, err);
    }
    // Fewer blocks done than planned counts as interrupted, as with 180 of 300.
    record_finish(*rec, done < blocks);
    // Needs all its digits to come back as the same double, since the loaded value is compared
    // with plain equality. It is set last so that record_finish cannot change it.
    rec->seconds = 1234.5678901234567;
    return rec;
}

// Returns "" when the command fails and hands its error stream to the caller in either case. The
// output name is fixed, so a later call in the same directory replaces the earlier picture.
std::string picture_of_report(const picture::ScratchDir &dir, const std::string &report, std::string *err_text)
{
    const std::string out = dir.file("again.svg");
    const picture::CommandRun run = picture::picture_command_run(report, out);
    *err_text = run.err;
    if (run.status != 0)
        return "";
    return picture::read_file(out);
}

TEST(ReportPicture, TheFolderGetsThePictureAndAKeptReportDrawsItAgainByteForByte)
{
    const picture::ScratchDir dir;
    // The first case has 64 blocks to a cell: an EIO in cell 1234, error 61 in cell 1, and a slow
    // stretch whose inclusive end reaches one block into cell 3040. The second starts at block 77,
    // stops after block 256 and has a model with markup, an escape, bytes that are not UTF-8 and a
    // cut-off sequence at its end. The third fails in its very last block.
    const struct {
        const char *what;
        std::unique_ptr<DiskRecord> rec;
    } cases[] = {
        {"faulty, 4096 cells", recorded(0, 4096 * 64, 4096 * 64,
                                        {{1234 * 64 + 5, 1234 * 64 + 5, 900, 5}, {3000 * 64, 3040 * 64, 650000, 0},
                                         {100, 101, 2000, 61}},
                                        "RIG TEST DISK")},
        {"interrupted, a model that is not text", recorded(77, 300, 180, {{90, 90, 70000, 0}},
                                                           "M<&\"\x1b[0m\xff\xfe\xc3")},
        {"16 blocks", recorded(0, 16, 16, {{15, 15, 400, 5}}, "TINY")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ReportFiles files;
        std::string error;
        ASSERT_TRUE(report_files_write(dir.path(), *c.rec, verdict_of(*c.rec), 4096, &files, &error)) << error;
        EXPECT_EQ(files.svg, files.base + ".svg");
        const std::string kept = picture::read_file(files.svg);
        // Ties the folder's file to the drawing function first, so that a difference below can
        // only come from the way through the JSON.
        EXPECT_EQ(kept, surface_picture_svg(*c.rec, verdict_of(*c.rec)));
        EXPECT_TRUE(picture::parse_svg(files.svg).valid);

        std::string err;
        const std::string again = picture_of_report(dir, files.json, &err);
        EXPECT_EQ(err, "");
        // A plain comparison, since EXPECT_EQ would print both documents in full.
        EXPECT_TRUE(again == kept) << "the picture drawn again differs from the folder's";

        // The loaded record is the one written, as far as the report holds it.
        auto loaded = std::make_unique<DiskRecord>();
        VerdictResult verdict;
        ASSERT_TRUE(report_load(files.json, *loaded, verdict, &error)) << error;
        const DiskRecord &rec = *c.rec;
        EXPECT_EQ(loaded->first_block, rec.first_block);
        EXPECT_EQ(loaded->blocks_total, rec.blocks_total);
        EXPECT_EQ(loaded->end_bytes, rec.end_bytes);
        EXPECT_EQ(loaded->blocks_done, rec.blocks_done);
        EXPECT_EQ(loaded->interrupted, rec.interrupted);
        EXPECT_EQ(loaded->class_counts, rec.class_counts);
        EXPECT_EQ(loaded->seconds, rec.seconds);
        // Whole seconds only; the nanoseconds set in recorded are not compared.
        EXPECT_EQ(loaded->started.tv_sec, rec.started.tv_sec);
        EXPECT_EQ(loaded->device.serial, rec.device.serial);
        EXPECT_EQ(verdict.verdict, verdict_of(rec).verdict);
        EXPECT_EQ(verdict.reasons, verdict_of(rec).reasons);
        // Stops on a different length, as the loop indexes both lists.
        ASSERT_EQ(loaded->failures.size(), rec.failures.size());
        for (size_t i = 0; i < rec.failures.size(); ++i) {
            EXPECT_EQ(loaded->failures[i].first_block, rec.failures[i].first_block);
            EXPECT_EQ(loaded->failures[i].blocks, rec.failures[i].blocks);
            EXPECT_EQ(loaded->failures[i].err, rec.failures[i].err);
        }
        const SurfaceCells &want = rec.surface_cells, &got = loaded->surface_cells;
        EXPECT_EQ(got.blocks_per_cell, want.blocks_per_cell);
        ASSERT_EQ(got.cells.size(), want.cells.size());
        for (size_t i = 0; i < want.cells.size(); ++i) {
            const SurfaceCell &a = want.cells[i], &b = got.cells[i];
            // ASSERT ends at the first differing cell instead of reporting up to 4096 of them.
            ASSERT_TRUE(a.blocks_done == b.blocks_done && a.failed_blocks == b.failed_blocks &&
                        a.median_us == b.median_us && a.max_us == b.max_us && a.worst_class == b.worst_class)
                << "cell " << i;
        }
    }
}

// A zero-fill with its read-back: blocks 10 and 11 unreadable when read
// back, block 20 changed.
std::unique_ptr<DiskRecord> read_back_record()
{
    // Starts from a finished pass of 64 clean blocks and adds the read-back on top, in the order
    // start, blocks, finish.
    auto rec = recorded(0, 64, 64, {}, "RIG TEST DISK");
    rec->test = "write-zeros";
    rec->verify = true;
    record_verify_start(*rec);
    // Each block gets an error or a mismatch, never both: 10 and 11 fail with EIO, 20 reads well
    // but differs, and the rest pass RECORD_NO_MISMATCH.
    for (uint64_t b = 0; b < 64; ++b)
        record_verified_block(*rec, b, 300, b == 10 || b == 11 ? 5 : 0, b == 20 ? 17 : RECORD_NO_MISMATCH);
    record_verify_finish(*rec, false);
    return rec;
}

TEST(ReportPicture, TheReadBackAndAnEarlierVersionsReportAreDrawnAgainTheSame)
{
    const picture::ScratchDir dir;
    // The read-back's result is in the picture, and drawn again from the report.
    auto verified = read_back_record();
    ReportFiles files;
    std::string error;
    ASSERT_TRUE(report_files_write(dir.path(), *verified, verdict_of(*verified), 4096, &files, &error)) << error;
    const std::string kept = picture::read_file(files.svg);
    // 64 blocks less two unreadable and one changed leave 61.
    EXPECT_NE(kept.find("Read back: 61 of 64 blocks as written"), std::string::npos);
    std::string err;
    EXPECT_TRUE(picture_of_report(dir, files.json, &err) == kept) << err;

    // A report as version 1 wrote it: no pass_seconds, verify, wwn nor phase.
    auto rec = recorded(0, 64, 64, {{3, 3, 500, 5}}, "RIG TEST DISK");
    // ordered_json keeps the keys in the order they were written, so apart from the edits the text
    // is laid out as the writer made it.
    nlohmann::ordered_json old = nlohmann::ordered_json::parse(report_json_text(*rec, verdict_of(*rec)));
    old["report_version"] = 1;
    old.erase("pass_seconds");
    old.erase("verify");
    old["device"].erase("wwn");
    for (auto &e : old["errors"])
        e.erase("phase");
    const std::string report = dir.file("old.json");
    picture::write_file(report, old.dump());
    // The record has no read-back, so leaving out the newer fields must not change a byte of its
    // picture.
    EXPECT_TRUE(picture_of_report(dir, report, &err) == surface_picture_svg(*rec, verdict_of(*rec))) << err;
}

TEST(ReportPicture, FailingBlocksListedInAnyOrderGiveTheSameRuns)
{
    // Block 10 directly follows 7 to 9 but has another error, so it must stay a run of its own.
    auto rec = recorded(0, 64, 64, {{3, 3, 500, 5}, {7, 9, 500, 5}, {10, 10, 500, 61}, {40, 40, 500, 5}}, "RIG TEST DISK");
    const nlohmann::ordered_json kept = nlohmann::ordered_json::parse(report_json_text(*rec, verdict_of(*rec)));
    // The report lists each failing block separately: 1 + 3 + 1 + 1 entries.
    ASSERT_EQ(kept["errors"].size(), 6u);
    const auto runs_of = [](const nlohmann::ordered_json &report) {
        DiskRecord loaded;
        VerdictResult verdict;
        std::string error;
        // EXPECT and not ASSERT, because gtest's ASSERT returns without a value and this lambda
        // returns one.
        EXPECT_TRUE(report_load_text(report.dump(), loaded, verdict, &error)) << error;
        std::vector<std::tuple<uint64_t, uint64_t, int>> runs;
        for (const FailedRun &run : loaded.failures)
            runs.emplace_back(run.first_block, run.blocks, run.err);
        return runs;
    };
    // First block, number of blocks, error.
    const std::vector<std::tuple<uint64_t, uint64_t, int>> expected = {{3, 1, 5}, {7, 3, 5}, {10, 1, 61}, {40, 1, 5}};
    EXPECT_EQ(runs_of(kept), expected);
    // Highest block first: a loader that only joined each entry to the one before it would not
    // find the run 7 to 9.
    nlohmann::ordered_json reversed = kept;
    std::reverse(reversed["errors"].begin(), reversed["errors"].end());
    EXPECT_EQ(runs_of(reversed), expected);
    nlohmann::ordered_json twice = kept;
    // Walks kept and not twice, as adding to an array while iterating over it can invalidate the
    // iterators. The 12 entries must still give four runs, each block counted once.
    for (const auto &entry : kept["errors"])
        twice["errors"].push_back(entry);
    EXPECT_EQ(runs_of(twice), expected);
}

TEST(ReportPicture, AReportThatCannotBeDrawnIsSaidSoAndNothingIsWritten)
{
    const picture::ScratchDir dir;
    auto rec = recorded(0, 64, 64, {{3, 3, 500, 5}}, "RIG TEST DISK");
    const nlohmann::ordered_json good = nlohmann::ordered_json::parse(report_json_text(*rec, verdict_of(*rec)));
    // Works on a copy, so each case differs from the good report by its own edit alone.
    const auto edited = [&](auto edit) {
        nlohmann::ordered_json j = good;
        edit(j);
        return j.dump();
    };
    using J = nlohmann::ordered_json;
    // The message is the part expected somewhere after the program name and the report's path. The
    // good report has 64 cells for its 64 blocks, so taking one away leaves the 63 named below.
    const struct {
        const char *what;
        std::string text;  // "" for no file at all
        std::string message;
    } cases[] = {
        {"no file", "", "No such file or directory"},
        {"not JSON", "{\"report_version\": 1, \"device\"", "not JSON"},
        {"another JSON", "[1, 2, 3]", "not a vardo report of report_version 1 to 2"},
        {"a later version", edited([](J &j) { j["report_version"] = 3; }), "not a vardo report of report_version 1 to 2"},
        {"no version", edited([](J &j) { j.erase("report_version"); }), "not a vardo report of report_version 1 to 2"},
        {"no cells", edited([](J &j) { j.erase("cells"); }), "the report has no \"cells\""},
        {"a cell missing", edited([](J &j) { j["cells"].erase(j["cells"].size() - 1); }),
         "\"cells\" has 63 cells, the range 64"},
        {"a cell of an unknown class", edited([](J &j) { j["cells"][7][1] = "<1ms"; }), "cells[7] is not"},
        {"a cell done without a class", edited([](J &j) { j["cells"][8][1] = nullptr; }), "cells[8] is not"},
        {"a negative time", edited([](J &j) { j["cells"][9][3] = -1; }), "cells[9] is not"},
        {"no device", edited([](J &j) { j.erase("device"); }), "no \"device\""},
        {"a model of a number", edited([](J &j) { j["device"]["model"] = 5; }), "\"model\" is not a string"},
        {"a date that is not one", edited([](J &j) { j["started"] = "yesterday"; }), "\"started\" is not a UTC time"},
        {"an unknown verdict", edited([](J &j) { j["verdict"] = "fine"; }), "\"verdict\" is not a verdict"},
        {"an error that is not an object", edited([](J &j) { j["errors"][0] = 17; }), "no \"offset\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string report = dir.file("report.json");
        // Takes away the previous case's report, so that an empty text really means no file; a
        // file that is not there is no error for fs::remove.
        fs::remove(report);
        if (!c.text.empty())
            picture::write_file(report, c.text);
        std::string err;
        EXPECT_EQ(picture_of_report(dir, report, &err), "");
        // rfind from position 0 can only match at the start, so this checks that the message
        // begins with the program and the report's path.
        EXPECT_EQ(err.rfind("vardo-cli: " + report + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // No case of this loop may leave a picture, so the one successful run has to come after
        // it.
        EXPECT_FALSE(fs::exists(dir.file("again.svg")));
    }

    // A good report, and a folder for the picture that does not exist.
    const std::string report = dir.file("report.json");
    picture::write_file(report, good.dump());
    FILE *err = tmpfile();
    // The report is good here, so the status 1 comes from the output path alone; the temporary
    // stream keeps the expected message out of the test's output.
    EXPECT_EQ(picture_command(report, dir.file("missing/again.svg"), err), 1);
    fclose(err);
    // The same report with a folder that exists, as the counterpart to the failure above.
    EXPECT_EQ(picture_command(report, dir.file("again.svg"), stderr), 0);
    EXPECT_TRUE(picture::parse_svg(dir.file("again.svg")).valid);
}

TEST(ReportPicture, AnOddButWellFormedReportStillGivesAValidPicture)
{
    const picture::ScratchDir dir;
    auto rec = recorded(0, 64, 64, {{3, 3, 500, 5}}, "RIG TEST DISK");
    const nlohmann::ordered_json good = nlohmann::ordered_json::parse(report_json_text(*rec, verdict_of(*rec)));
    using J = nlohmann::ordered_json;
    const struct {
        const char *what;
        // A plain function pointer is enough, as none of the lambdas captures anything.
        void (*edit)(J &);
    } cases[] = {
        {"a test of almost no time", [](J &j) { j["seconds"] = 1e-300; }},
        {"a test of no time", [](J &j) { j["seconds"] = 0; }},
        {"the largest sizes", [](J &j) {
             // The first sector's byte offset, 512 times this value, just fits 64 bits; that of
             // last_lba does not. The picture must still be valid XML with its usual lines.
             j["device"]["capacity_bytes"] = UINT64_MAX;
             j["range"]["first_lba"] = UINT64_MAX / 512;
             j["range"]["last_lba"] = UINT64_MAX;
         }},
        {"a cell of the longest time", [](J &j) { j["cells"][5][4] = UINT64_MAX; }},
        {"many reasons, long texts", [](J &j) {
             j["reasons"] = J::array();
             for (int i = 0; i < 12; ++i)
                 j["reasons"].push_back(std::string(400, 'r'));
             // Each < takes four characters in XML, so a text shortened after escaping could be
             // cut inside an entity.
             j["device"]["model"] = std::string(10000, '<');
             // A line separator and a character outside the basic plane, which takes four bytes in
             // UTF-8.
             j["device"]["path"] = "/dev/\u2028\U0001F4BE";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        J j = good;
        c.edit(j);
        const std::string report = dir.file("odd.json");
        picture::write_file(report, j.dump());
        std::string err;
        const std::string svg = picture_of_report(dir, report, &err);
        EXPECT_EQ(err, "");
        // Must stop here: parse_svg below reads again.svg, which after a failed run could still be
        // the previous case's picture.
        ASSERT_NE(svg, "");
        const picture::ParsedSvg parsed = picture::parse_svg(dir.file("again.svg"));
        EXPECT_TRUE(parsed.valid) << parsed.error;
        // 64 blocks of 65536 bytes in 1e-300 s are about 4.2e300 MB/s, hence the e and + in the
        // speed. inf, nan and a minus sign do not match, which is what the case of no time at all
        // is checked for.
        const std::regex run_line("Started \\S+ \u00b7 Duration [0-9]+[ 0-9a-z.]* s \u00b7 Average speed [0-9.e+]+ MB/s");
        // regex_match needs the whole text to fit, and exactly one line may.
        EXPECT_EQ(std::count_if(parsed.texts.begin(), parsed.texts.end(),
                                [&](const std::string &t) { return std::regex_match(t, run_line); }),
                  1);
        const picture::Png png = picture::render(dir.file("again.svg"), dir.file("again.png"));
        EXPECT_EQ(png.warnings, "");
        EXPECT_EQ(png.width, PICTURE_WIDTH_PX);
    }
}

}  // namespace
