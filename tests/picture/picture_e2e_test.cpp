// SPDX-License-Identifier: GPL-2.0-or-later
// The surface picture end to end: a read of a rig disk with injected
// faults in the sandbox, by vardo-cli --read --report and by vardo-curses
// --report in tmux; the picture each leaves in the folder looked at pixel
// by pixel, and vardo-cli --picture drawing it again from the kept report.
// A 2 TiB disk read over a small range and a 16-block disk give pictures
// of one size.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "record/block_classes.h"
#include "picture_support.h"
#include "writers/report_svg.h"
#include "rig.h"
#include "record/surface_cells.h"

namespace {

namespace fs = std::filesystem;

// Seconds that a whole read test may take, both for a run of vardo-cli and for the wait in tmux
// until the curses screen reports the end.
constexpr double RUN_TIMEOUT_S = 120;

// The one file in dir whose name ends in `suffix`, or "".
std::string file_ending(const std::string &dir, const std::string &suffix)
{
    // A second match gives "" just as no match does, so a caller's check against "" also catches a
    // folder with two pictures. Names starting with a dot are passed over, and the result is the
    // path with dir in front, not the bare name.
    std::string found;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.size() > suffix.size() && name.ends_with(suffix) && name[0] != '.') {
            if (!found.empty())
                return "";
            found = entry.path();
        }
    }
    return found;
}

// An unattended read of one device of the sandbox by vardo-cli.
rig::Result cli_read_with_report(const rig::Sandbox &sandbox, const std::string &device, const std::string &dir,
                                 const std::vector<std::string> &more = {})
{
    // The options in `more` go last, after the fixed ones; the test of the huge disk adds its
    // --range this way.
    std::vector<std::string> argv = {VARDO_CLI_PATH, "--read", device, "--report", dir, "--no-smart", "--quiet"};
    argv.insert(argv.end(), more.begin(), more.end());
    return rig::run(sandbox.command(argv), "", RUN_TIMEOUT_S);
}

// A read test of the sandbox's first disk by vardo-curses --report dir, as a
// user runs it; the screen once the test has ended.
std::string curses_read_with_report(const rig::Sandbox &sandbox, const std::string &dir)
{
    // Each key is sent only after the text of the screen it is meant for has shown up, since an
    // early key could land on the wrong screen. The checks are EXPECT, not ASSERT, because ASSERT
    // can't be used in a function that returns a value; after a missed wait the remaining steps
    // still run.
    rig::Tmux tmux(120, 40, sandbox.command({VARDO_CURSES_PATH, "--report", dir}),
                   {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
    EXPECT_TRUE(tmux.wait_for("Choose device", 15)) << tmux.capture();
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("Choose action", 15)) << tmux.capture();
    // Two steps down from where the menu opens is the read test.
    tmux.send_keys({"Down", "Down", "Enter"});
    EXPECT_TRUE(tmux.wait_for("Press any key", RUN_TIMEOUT_S)) << tmux.capture();
    EXPECT_TRUE(tmux.wait_for("Report: ", 15)) << tmux.capture();
    // Taken before Enter leaves the end screen, because the caller looks for the "Report: " line
    // in it.
    const std::string screen = tmux.capture();
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("Choose device", 15)) << tmux.capture();
    tmux.send_keys({"Escape"});
    return screen;
}

enum class Program { cli, curses };

// Holds nothing of its own; it only carries the parameter that says which program does the read.
class FaultyDiskPicture : public ::testing::TestWithParam<Program> {};

TEST_P(FaultyDiskPicture, ShowsTheFailingBlockAndTheSlowRegionAndIsDrawnAgainTheSame)
{
    RIG_REQUIRE(true);
    // 1024 blocks, one cell each: block 700 bad, blocks 300 to 303 slow.
    constexpr uint64_t BLOCKS = 1024, BAD = 700, SLOW_FIRST = 300, SLOW_LAST = 303;
    // Ranges name their first and last block, both included: {BAD, BAD} is a single block, and the
    // slow range is four blocks at 600 ms, which puts them in the class of 500 ms or more.
    rig::FaultyDisk disk(BLOCKS * rig::kBlock, {{BAD, BAD}}, {{SLOW_FIRST, SLOW_LAST, 600}});
    rig::Sandbox sandbox;
    // The model holds characters that are markup in XML and an escape character that XML does not
    // allow, so a name written out raw would spoil the document.
    sandbox.add_disk("sdv", disk.device(), disk.size(), "RIG <FAULTY> & \"DISK\"\x1b[7m");
    const picture::ScratchDir dir;

    std::string screen;
    if (GetParam() == Program::cli) {
        const rig::Result run = cli_read_with_report(sandbox, "/dev/sdv", dir.path());
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, 2) << run.err;  // failing
    } else {
        screen = curses_read_with_report(sandbox, dir.path());
    }
    const std::string svg = file_ending(dir.path(), "-read.svg");
    const std::string report = file_ending(dir.path(), "-read.json");
    ASSERT_NE(svg, "") << "no single picture in the folder";
    ASSERT_NE(report, "");
    if (GetParam() == Program::curses) {
        EXPECT_NE(screen.find("Report: " + report), std::string::npos) << screen;
    }

    const picture::ParsedSvg parsed = picture::parse_svg(svg);
    ASSERT_TRUE(parsed.valid) << parsed.error;
    // The sandbox's model, escaped for XML and with its control character shown.
    const std::string model_line = "Model: RIG <FAULTY> & \"DISK\"\\x1b[7m";
    bool model_shown = false;
    for (const std::string &text : parsed.texts)
        model_shown = model_shown || text.find(model_line) == 0;
    EXPECT_TRUE(model_shown) << "no line starting \"" << model_line << "\"";

    const std::string png = dir.file("picture.png");
    const picture::Png rendered = picture::render(svg, png);
    ASSERT_EQ(rendered.status, 0) << rendered.warnings;
    EXPECT_EQ(rendered.warnings, "");

    // With one block to a cell, a block's number serves directly as its cell index below.
    const SurfaceGridLayout grid = surface_grid_layout(BLOCKS);
    // The middle of a cell is the point farthest from its edges, where a renderer may blend
    // neighbouring colours.
    const auto centre = [&](size_t cell) {
        const CellBox box = surface_grid_cell(grid, cell);
        return picture::Point{box.left_px + box.size_px / 2, box.top_px + box.size_px / 2};
    };
    // The checks below go by position in this list: 0 is the bad block, 1 and 2 its neighbours 699
    // and 701, 3 to 6 the slow blocks 300 to 303, 7 and 8 their neighbours 299 and 304. Adding a
    // point anywhere but at the end shifts them.
    std::vector<picture::Point> points = {centre(BAD), centre(BAD - 1), centre(BAD + 1)};
    for (uint64_t b = SLOW_FIRST; b <= SLOW_LAST; ++b)
        points.push_back(centre(b));
    points.push_back(centre(SLOW_FIRST - 1));
    points.push_back(centre(SLOW_LAST + 1));
    const std::vector<picture::Rgb> seen = picture::pixels(png, points);

    // Colours come from the functions of the picture writer, so a change of palette does not break
    // the test.
    const picture::Rgb mark = picture::rgb_of(surface_failure_mark(CLASS_ERROR));
    const picture::Rgb slow = picture::rgb_of(surface_class_fill(CLASS_500MS_OR_MORE));
    EXPECT_TRUE(picture::near(seen[0], mark)) << "the bad block's cell: " << to_string(seen[0]);
    // The neighbours are only held to being neither failed nor slow: which of the faster classes a
    // healthy block falls into depends on the machine.
    for (const size_t i : {1, 2, 7, 8})
        EXPECT_FALSE(picture::near(seen[i], mark) || picture::near(seen[i], slow))
            << "a neighbour of the faults, point " << i << ": " << to_string(seen[i]);
    for (size_t i = 3; i < 7; ++i)
        EXPECT_TRUE(picture::near(seen[i], slow)) << "slow block " << SLOW_FIRST + i - 3 << ": " << to_string(seen[i]);

    // The kept report drawn again, outside the sandbox: the same document.
    const std::string again = dir.file("again.svg");
    const rig::Result redraw = rig::run({VARDO_CLI_PATH, "--picture", report, again}, "", 60);
    EXPECT_EQ(redraw.exit_status, 0) << redraw.err;
    EXPECT_EQ(redraw.err, "");
    // Compared with == inside EXPECT_TRUE so that a difference does not print two whole pictures.
    EXPECT_TRUE(picture::read_file(again) == picture::read_file(svg)) << "--picture drew another picture";
}

// The names given here replace the default indexes 0 and 1 in the test's name.
INSTANTIATE_TEST_SUITE_P(Ways, FaultyDiskPicture, ::testing::Values(Program::cli, Program::curses),
                         [](const ::testing::TestParamInfo<Program> &info) {
                             return info.param == Program::cli ? "VardoCli" : "VardoCurses";
                         });

TEST(PictureEndToEnd, AHugeDiskOverASmallRangeAndATinyDiskGivePicturesOfOneSize)
{
    RIG_REQUIRE(false);
    // The cast comes before the shift because 2 << 40 does not fit an int.
    rig::TestDisk huge(uint64_t{2} << 40);  // sparse: 2 TiB on paper
    rig::TestDisk tiny(16 * rig::kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", huge.device(), huge.size());
    sandbox.add_disk("sdw", tiny.device(), tiny.size());
    // One folder for each disk, as file_ending accepts only a single match.
    const picture::ScratchDir huge_dir, tiny_dir;
    // The last 64 blocks of the huge disk.
    const uint64_t last_sector = huge.size() / 512 - 1;
    // A block of 64 KiB is 128 sectors of 512 bytes, so 64 blocks are 8192 sectors. Both ends are
    // included, hence the + 1: for 2 TiB the range is 4294959104-4294967295.
    const std::string range = std::to_string(last_sector - 64 * 128 + 1) + "-" + std::to_string(last_sector);
    const rig::Result huge_run = cli_read_with_report(sandbox, "/dev/sdv", huge_dir.path(), {"--range", range});
    EXPECT_EQ(huge_run.exit_status, 0) << huge_run.err;
    const rig::Result tiny_run = cli_read_with_report(sandbox, "/dev/sdw", tiny_dir.path());
    EXPECT_EQ(tiny_run.exit_status, 0) << tiny_run.err;

    for (const picture::ScratchDir *dir : {&huge_dir, &tiny_dir}) {
        const std::string name = dir == &huge_dir ? "huge" : "tiny";
        SCOPED_TRACE(name);
        const std::string svg = file_ending(dir->path(), "-read.svg");
        ASSERT_NE(svg, "");
        const picture::ParsedSvg parsed = picture::parse_svg(svg);
        ASSERT_TRUE(parsed.valid) << parsed.error;
        // The attributes are compared as text, so a unit after the number would fail here. The
        // rendered PNG must then have the same size in pixels.
        EXPECT_EQ(parsed.width, std::to_string(PICTURE_WIDTH_PX));
        EXPECT_EQ(parsed.height, std::to_string(PICTURE_HEIGHT_PX));
        const picture::Png png = picture::render(svg, dir->file("picture.png"));
        EXPECT_EQ(png.warnings, "");
        EXPECT_EQ(png.width, PICTURE_WIDTH_PX);
        EXPECT_EQ(png.height, PICTURE_HEIGHT_PX);
        // The huge disk's count comes from the range read, not from its capacity; the tiny disk is
        // read whole.
        const std::string cells_line = name == "huge" ? "64 cells of 1 block" : "16 cells of 1 block";
        bool said = false;
        for (const std::string &text : parsed.texts)
            said = said || text.find(cells_line) != std::string::npos;
        EXPECT_TRUE(said) << "no \"" << cells_line << "\"";
    }
}

TEST(PictureEndToEnd, PictureWithoutTwoFilesOrFromNoReportIsRefused)
{
    const picture::ScratchDir dir;
    picture::write_file(dir.file("not.json"), "{");
    // The first three rows have the wrong number of paths, the next two the right number but a
    // report that can't be parsed or does not exist, and the last mixes --picture with --read.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--picture"}, "--picture needs REPORT.json OUT.svg"},
        {{"--picture", dir.file("not.json")}, "--picture needs REPORT.json OUT.svg"},
        {{"--picture", dir.file("not.json"), dir.file("a.svg"), dir.file("b.svg")}, "--picture needs REPORT.json OUT.svg"},
        {{"--picture", dir.file("not.json"), dir.file("a.svg")}, "not JSON"},
        {{"--picture", dir.file("none.json"), dir.file("a.svg")}, "No such file or directory"},
        {{"--read", "--picture", dir.file("not.json"), dir.file("a.svg")}, "--picture"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {VARDO_CLI_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const rig::Result r = rig::run(argv, "", 30);
        EXPECT_EQ(r.exit_status, 1) << c.args.size() << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // The rows share the name a.svg, so a file left by one row would fail the later ones too.
        EXPECT_FALSE(fs::exists(dir.file("a.svg")));
    }
}

}  // namespace
