// SPDX-License-Identifier: GPL-2.0-or-later
// The surface picture end to end: a read of a rig disk with injected
// faults in the sandbox by vardo-curses --report in tmux, the picture it
// leaves in the folder looked at pixel by pixel, and vardo-cli --picture
// drawing it again from the kept report.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>


#include "block_classes.h"
#include "picture_support.h"
#include "report_svg.h"
#include "rig.h"
#include "surface_cells.h"

namespace {

namespace fs = std::filesystem;

constexpr double RUN_TIMEOUT_S = 120;

// The one file in dir whose name ends in `suffix`, or "".
std::string file_ending(const std::string &dir, const std::string &suffix)
{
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

// A read test of the sandbox's first disk by vardo-curses --report dir, as a
// user runs it; the screen once the test has ended.
std::string curses_read_with_report(const rig::Sandbox &sandbox, const std::string &dir)
{
    rig::Tmux tmux(120, 40, sandbox.command({VARDO_CURSES_PATH, "--report", dir}),
                   {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
    EXPECT_TRUE(tmux.wait_for("Choose device", 15)) << tmux.capture();
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("Choose action", 15)) << tmux.capture();
    tmux.send_keys({"Down", "Down", "Enter"});
    EXPECT_TRUE(tmux.wait_for("Press any key", RUN_TIMEOUT_S)) << tmux.capture();
    EXPECT_TRUE(tmux.wait_for("Report: ", 15)) << tmux.capture();
    const std::string screen = tmux.capture();
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for("Choose device", 15)) << tmux.capture();
    tmux.send_keys({"Escape"});
    return screen;
}

TEST(PictureEndToEnd, AFaultyDisksPictureShowsItsFailingBlockAndSlowRegionAndIsDrawnAgainTheSame)
{
    RIG_REQUIRE(true);
    // 1024 blocks, one cell each: block 700 bad, blocks 300 to 303 slow.
    constexpr uint64_t BLOCKS = 1024, BAD = 700, SLOW_FIRST = 300, SLOW_LAST = 303;
    rig::FaultyDisk disk(BLOCKS * rig::kBlock, {{BAD, BAD}}, {{SLOW_FIRST, SLOW_LAST, 600}});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size(), "RIG <FAULTY> & \"DISK\"\x1b[7m");
    const picture::ScratchDir dir;

    const std::string screen = curses_read_with_report(sandbox, dir.path());
    const std::string svg = file_ending(dir.path(), "-read.svg");
    const std::string report = file_ending(dir.path(), "-read.json");
    ASSERT_NE(svg, "") << "no single picture in the folder";
    ASSERT_NE(report, "");
    EXPECT_NE(screen.find("Report: " + report), std::string::npos) << screen;

    const picture::ParsedSvg parsed = picture::parse_svg(svg);
    ASSERT_TRUE(parsed.valid) << parsed.error;
    bool model_shown = false;
    for (const std::string &text : parsed.texts)
        model_shown = model_shown || text.find("Model: RIG <FAULTY> & \"DISK\"\\x1b[7m") == 0;
    EXPECT_TRUE(model_shown) << "the model line";

    const std::string png = dir.file("picture.png");
    const picture::Png rendered = picture::render(svg, png);
    ASSERT_EQ(rendered.status, 0) << rendered.warnings;
    EXPECT_EQ(rendered.warnings, "");

    const SurfaceGridLayout grid = surface_grid_layout(BLOCKS);
    const auto centre = [&](size_t cell) {
        const CellBox box = surface_grid_cell(grid, cell);
        return picture::Point{box.left_px + box.size_px / 2, box.top_px + box.size_px / 2};
    };
    std::vector<picture::Point> points = {centre(BAD), centre(BAD - 1), centre(BAD + 1)};
    for (uint64_t b = SLOW_FIRST; b <= SLOW_LAST; ++b)
        points.push_back(centre(b));
    points.push_back(centre(SLOW_FIRST - 1));
    points.push_back(centre(SLOW_LAST + 1));
    const std::vector<picture::Rgb> seen = picture::pixels(png, points);

    const picture::Rgb mark = picture::rgb_of(surface_failure_mark(CLASS_ERROR));
    const picture::Rgb slow = picture::rgb_of(surface_class_fill(CLASS_500MS_OR_MORE));
    EXPECT_TRUE(picture::near(seen[0], mark)) << "the bad block's cell: " << to_string(seen[0]);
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
    EXPECT_TRUE(picture::read_file(again) == picture::read_file(svg)) << "--picture drew another picture";
}

TEST(PictureEndToEnd, PictureWithoutTwoFilesOrFromNoReportIsRefused)
{
    const picture::ScratchDir dir;
    picture::write_file(dir.file("not.json"), "{");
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
        EXPECT_FALSE(fs::exists(dir.file("a.svg")));
    }
}

}  // namespace
