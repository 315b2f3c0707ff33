// SPDX-License-Identifier: GPL-2.0-or-later
// The surface picture drawn from a record: valid XML whatever the device's
// text, rendered by rsvg-convert without a warning, the same size for any
// disk, and in the rendering the failing block's cell crossed, the slow
// region in the slow class's colour, the time panel at the right heights
// and every class told apart in black and white.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "record/block_classes.h"
#include "picture_support.h"
#include "writers/report_svg.h"
#include "record/disk_record.h"
#include "record/verdict.h"

namespace {

using picture::Point;
using picture::Rgb;

// Builds records block by block with made-up times and errors, draws them to SVG and checks the
// result by parsing it, rendering it and sampling pixels. Sample positions come from the grid and
// time-axis layout functions, and expected colours mostly from the class colour functions, so the
// tests follow a change of layout or palette. The last test needs no picture and checks the grid's
// arithmetic alone. The times here are also the heights the time panel is probed around: 1000 and
// 5000 enclose SOMETIMES_US, 100000 and 2000000 enclose SLOW_US.
constexpr uint64_t FAST_US = 400, SOMETIMES_US = 2000, SLOW_US = 600000;

// A 512 GiB read test: 4096 cells of 2048 blocks; one failing block in
// cell 1234, cells 3000 to 3039 slow, every other block fast.
struct FaultyRun {
    static constexpr uint64_t BLOCKS_PER_CELL = 2048;
    static constexpr size_t FAILING_CELL = 1234;
    // 1234 * 2048 + 777 is block 2528009, well inside its cell, so neither neighbour holds a
    // failure.
    static constexpr uint64_t FAILING_BLOCK = FAILING_CELL * BLOCKS_PER_CELL + 777;
    static constexpr size_t SLOW_FIRST_CELL = 3000, SLOW_CELLS = 40;

    // Half open: blocks 6144000 to 6225919 are slow, and cell 3040 is fast again, which the probe
    // after the slow region relies on.
    static bool slow(uint64_t block)
    {
        return block >= SLOW_FIRST_CELL * BLOCKS_PER_CELL && block < (SLOW_FIRST_CELL + SLOW_CELLS) * BLOCKS_PER_CELL;
    }
};

// Fills in the device and the range before record_start; the caller then records its blocks and
// calls record_finish.
std::unique_ptr<DiskRecord> started_record(uint64_t capacity_bytes, uint64_t first_block, uint64_t blocks,
                                           const std::string &model = "RIG TEST DISK")
{
    auto rec = std::make_unique<DiskRecord>();
    rec->device = {"/dev/sdv", "sdv", model, "RIG-0001", capacity_bytes, 512, {}};
    rec->test = "read";
    rec->first_block = first_block;
    rec->blocks_total = blocks;
    // The end is capped at the capacity, as the last block may be a partial one: 16 blocks of
    // 65536 bytes on a disk of 1000000 bytes end at 1000000, not 1048576.
    rec->end_bytes = std::min(capacity_bytes, (first_block + blocks) * rec->block_bytes);
    record_start(*rec);
    return rec;
}

std::unique_ptr<DiskRecord> faulty_record()
{
    // The full number of cells times 2048 gives 8388608 blocks, so that a cell holds exactly
    // BLOCKS_PER_CELL and the cell numbers in FaultyRun are right.
    const uint64_t blocks = SURFACE_CELLS_MAX * FaultyRun::BLOCKS_PER_CELL;
    auto rec = started_record(blocks * 65536, 0, blocks);
    for (uint64_t b = 0; b < blocks; ++b) {
        // One block in seven takes 2 ms, which sets each fast cell's maximum without moving its
        // median from 0.4 ms. The slow test comes first, so the slow cells have a single time
        // throughout.
        const uint64_t us = FaultyRun::slow(b) ? SLOW_US : b % 7 == 3 ? SOMETIMES_US : FAST_US;
        // Error 5 is EIO. Block 2528009 leaves 1 when divided by 7, so it has the fast time and
        // only its error sets the cell apart.
        record_block(*rec, b, us, b == FaultyRun::FAILING_BLOCK ? 5 : 0);
    }
    record_finish(*rec, false);
    return rec;
}

// Every fast block of `cells` a fast time, then finished.
std::unique_ptr<DiskRecord> clean_record(uint64_t capacity_bytes, uint64_t first_block, uint64_t blocks,
                                         const std::string &model = "RIG TEST DISK")
{
    auto rec = started_record(capacity_bytes, first_block, blocks, model);
    // Block numbers count from the start of the disk, not of the tested range.
    for (uint64_t b = first_block; b < first_block + blocks; ++b)
        record_block(*rec, b, FAST_US, 0);
    record_finish(*rec, false);
    return rec;
}

// The verdict is worked out at the time of writing, so a test that changes the record must do so
// before this call.
std::string write_picture(const picture::ScratchDir &dir, const std::string &name, const DiskRecord &rec)
{
    const std::string path = dir.file(name);
    picture::write_file(path, surface_picture_svg(rec, verdict_of(rec)));
    return path;
}

// In a crossed cell the centre shows the mark's colour, in any other cell the class fill.
Point centre(const CellBox &box) { return {box.left_px + box.size_px / 2, box.top_px + box.size_px / 2}; }

// The centre of a cell's step in the time panel, at the height of `us`.
Point time_point(const TimeAxis &axis, const SurfaceCells &cells, size_t first_cell, size_t cells_wide, uint64_t us)
{
    // The right edge is the left edge of the first cell after the span: cells 100 to 139 give the
    // middle at the start of cell 120, far from cells of another speed.
    const double left = time_axis_x(axis, cells, first_cell);
    const double right = time_axis_x(axis, cells, first_cell + cells_wide);
    return {(left + right) / 2, time_axis_y(axis, us)};
}

TEST(Picture, TheFailingBlockIsCrossedAndTheSlowRegionInTheSlowColour)
{
    const picture::ScratchDir dir;
    const auto rec = faulty_record();
    // And a block of cell 2000 that a verify pass found to hold other data.
    constexpr size_t MISMATCH_CELL = 2000;
    // Marked straight on the cells after the record was finished, but before it is drawn.
    surface_cells_mark(rec->surface_cells, MISMATCH_CELL * FaultyRun::BLOCKS_PER_CELL + 3, CLASS_MISMATCH);
    const std::string svg = write_picture(dir, "faulty.svg", *rec);

    const picture::ParsedSvg parsed = picture::parse_svg(svg);
    ASSERT_TRUE(parsed.valid) << parsed.error;
    const picture::Png png = picture::render(svg, dir.file("faulty.png"));
    // Stops here on failure, since the pixels below are read from this PNG.
    ASSERT_EQ(png.status, 0) << png.warnings;
    EXPECT_EQ(png.warnings, "") << "rsvg-convert warned";
    EXPECT_EQ(png.width, PICTURE_WIDTH_PX);
    EXPECT_EQ(png.height, PICTURE_HEIGHT_PX);

    const SurfaceGridLayout grid = surface_grid_layout(surface_cells_count(rec->surface_cells));
    // The cell numbers used below hold only if the grid is at its full 4096 cells.
    ASSERT_EQ(grid.cells, SURFACE_CELLS_MAX);
    const CellBox failing = surface_grid_cell(grid, FaultyRun::FAILING_CELL);
    struct Probe {
        const char *what;
        Point where;
        Rgb expected;
    };
    // The order matters: the first three entries are used again by index at the end of the test
    // for the black and white comparison. The second samples the left edge halfway down, where the
    // cell's own fill is expected rather than the cross.
    std::vector<Probe> probes = {
        {"the failing cell's cross", centre(failing), picture::rgb_of(surface_failure_mark(CLASS_ERROR))},
        {"the failing cell's edge", {failing.left_px, failing.top_px + failing.size_px / 2},
         picture::rgb_of(surface_class_fill(CLASS_ERROR))},
        {"the cell before it", centre(surface_grid_cell(grid, FaultyRun::FAILING_CELL - 1)),
         picture::rgb_of(surface_class_fill(CLASS_UNDER_3MS))},
        {"the cell after it", centre(surface_grid_cell(grid, FaultyRun::FAILING_CELL + 1)),
         picture::rgb_of(surface_class_fill(CLASS_UNDER_3MS))},
        {"the mismatching cell's cross", centre(surface_grid_cell(grid, MISMATCH_CELL)),
         picture::rgb_of(surface_failure_mark(CLASS_MISMATCH))},
        {"the cell after the slow region", centre(surface_grid_cell(grid, FaultyRun::SLOW_FIRST_CELL + FaultyRun::SLOW_CELLS)),
         picture::rgb_of(surface_class_fill(CLASS_UNDER_3MS))},
    };
    // Taken before the slow cells are added, so it is the index of cell 3000, here 6.
    const size_t first_slow_probe = probes.size();
    for (size_t c = FaultyRun::SLOW_FIRST_CELL; c < FaultyRun::SLOW_FIRST_CELL + FaultyRun::SLOW_CELLS; ++c)
        probes.push_back({"a slow cell", centre(surface_grid_cell(grid, c)),
                          picture::rgb_of(surface_class_fill(CLASS_500MS_OR_MORE))});

    // The time panel: fast cells have their median line at 0.4 ms and their
    // maximum at 2 ms, the slow ones both at 600 ms.
    const TimeAxis axis = surface_time_axis(rec->surface_cells);
    const SurfaceCells &cells = rec->surface_cells;
    const Rgb white{255, 255, 255}, shade = picture::rgb_of(TIME_MAXIMUM_FILL);
    // 1 ms lies between the median and the 2 ms maximum and must be shaded; 5 ms lies above it and
    // must be blank. Together they pin the top of the shade without depending on its exact pixel
    // row.
    probes.push_back({"fast cells under their maximum", time_point(axis, cells, 100, 40, 1000), shade});
    probes.push_back({"fast cells above their maximum", time_point(axis, cells, 100, 40, 5000), white});
    // The same pair around 600 ms: shaded at 100 ms, white at 2 s.
    probes.push_back({"slow cells under their maximum", time_point(axis, cells, FaultyRun::SLOW_FIRST_CELL,
                                                                     FaultyRun::SLOW_CELLS, 100000), shade});
    probes.push_back({"slow cells above their maximum", time_point(axis, cells, FaultyRun::SLOW_FIRST_CELL,
                                                                     FaultyRun::SLOW_CELLS, 2000000), white});

    std::vector<Point> points;
    for (const Probe &p : probes)
        points.push_back(p.where);
    const Point median_line = time_point(axis, cells, 100, 40, FAST_US);
    // Goes last and has no Probe, because it is judged by its darkness and not by a colour. There
    // is thus one more point than probes, and seen.back() is this one.
    points.push_back(median_line);
    const std::vector<Rgb> seen = picture::pixels(dir.file("faulty.png"), points);
    for (size_t i = 0; i < probes.size(); ++i)
        EXPECT_TRUE(picture::near(seen[i], probes[i].expected))
            << probes[i].what << " at " << probes[i].where.x << "," << probes[i].where.y << ": "
            << to_string(seen[i]) << ", expected " << to_string(probes[i].expected);
    // An upper bound instead of a colour, as a thin line can share its pixel with the shade around
    // it.
    EXPECT_LT(seen.back().luminance(), 140) << "the median line at 0.4 ms: " << to_string(seen.back());

    // In black and white the cross stands out of its cell and the slow
    // region from the fast cells.
    EXPECT_GT(seen[0].luminance() - seen[1].luminance(), 120);
    // The difference is signed, so it also demands that the fast cell is the lighter one: the cell
    // before the failing one against cell 3000.
    EXPECT_GT(seen[2].luminance() - seen[first_slow_probe].luminance(), 120);
}

TEST(Picture, EveryClassHasItsOwnGreyInTheLegend)
{
    // The legend's swatches sit in a column beside the grid, one per class
    // and "not tested", 24 px apart; printed in black and white they must
    // still be told apart, darker for worse.
    const picture::ScratchDir dir;
    // The legend shows every class whatever was recorded, so 16 fast blocks are enough.
    const auto rec = clean_record(16 * 65536, 0, 16);
    const std::string svg = write_picture(dir, "legend.svg", *rec);
    ASSERT_EQ(picture::render(svg, dir.file("legend.png")).status, 0);
    const SurfaceGridLayout grid = surface_grid_layout(16);
    std::vector<Point> points;
    // Runs one past the last class for the "not tested" swatch. Each point is 2.5 px into its
    // swatch; class 2 is read at 50.5 px below the grid's top.
    for (int c = 0; c <= BLOCK_CLASSES; ++c)
        points.push_back({1072 + 2.5, grid.top_px + 24.0 * c + 2.5});  // clear of the crosses
    const std::vector<Rgb> seen = picture::pixels(dir.file("legend.png"), points);
    for (int c = 0; c < CLASS_ERROR; ++c)
        EXPECT_TRUE(picture::near(seen[c], picture::rgb_of(surface_class_fill(c)))) << block_class_label(c);
    // Neighbours must differ by 25 and always in the same direction, so classes further apart
    // differ by more: two steps give at least 50.
    for (int c = 1; c <= CLASS_ERROR; ++c)
        EXPECT_GE(seen[c - 1].luminance() - seen[c].luminance(), 25)
            << block_class_label(c - 1) << " and " << block_class_label(c) << ": " << to_string(seen[c - 1])
            << " / " << to_string(seen[c]);
    EXPECT_TRUE(picture::near(seen[BLOCK_CLASSES], {255, 255, 255})) << "not tested: " << to_string(seen.back());
}

TEST(Picture, AnyModelTextGivesValidXmlAndReadsAsItsSafeForm)
{
    // The shown text is what an XML parser gives back, so < and & appear as themselves. Control
    // bytes become a visible \xNN. The NUL case passes its length of 9, since a plain literal
    // would end at the NUL. ef bf bf is well-formed UTF-8 for U+FFFF, a character XML 1.0 forbids,
    // so it is shown as escapes and not as U+FFFD.
    const struct {
        std::string model, shown;
    } cases[] = {
        {"A<B & \"C\" 'D' >E", "A<B & \"C\" 'D' >E"},
        {"ESC\x1b[31mRED\x07\x08", "ESC\\x1b[31mRED\\x07\\x08"},
        {std::string("NUL\0AFTER", 9), "NUL\\x00AFTER"},
        // Bytes that are not UTF-8 become U+FFFD, as in the JSON report.
        {"\xff\xfe\xc0\xaf]]>", "\ufffd\ufffd\ufffd\ufffd]]>"},
        {"\xef\xbf\xbf<!--", "\\xef\\xbf\\xbf<!--"},
        {"Samsung \xc3\xa9 \xe2\x84\xa2", "Samsung \xc3\xa9 \xe2\x84\xa2"},
    };
    const picture::ScratchDir dir;
    for (const auto &c : cases) {
        const auto rec = clean_record(16 * 65536, 0, 16, c.model);
        // The same text goes into the serial and the path too. The line below proves the model and
        // the serial; the path is covered by the XML check and the rendering.
        rec->device.serial = c.model;
        rec->device.path = "/dev/disk/by-id/" + c.model;
        const std::string svg = write_picture(dir, "model.svg", *rec);
        const picture::ParsedSvg parsed = picture::parse_svg(svg);
        ASSERT_TRUE(parsed.valid) << c.shown << ": " << parsed.error;
        const std::string model_line = "Model: " + c.shown + " \u00b7 Serial: " + c.shown;
        // Compares the whole text element, so a cut or doubled escape fails as well.
        EXPECT_NE(std::find(parsed.texts.begin(), parsed.texts.end(), model_line), parsed.texts.end())
            << "no text \"" << model_line << "\"";
        const picture::Png png = picture::render(svg, dir.file("model.png"));
        EXPECT_EQ(png.status, 0) << c.shown;
        EXPECT_EQ(png.warnings, "") << c.shown;
    }
}

TEST(Picture, AHugeDiskReadOverASmallRangeAndATinyDiskGivePicturesOfOneSize)
{
    const picture::ScratchDir dir;
    // The cast comes before the shift, as 2 << 40 does not fit an int. The disk has 33554432
    // blocks, and the test covers 64 of them from 33554332 on, ending 36 blocks before its end.
    const uint64_t two_tib = uint64_t{2} << 40;
    const auto huge = clean_record(two_tib, (two_tib / 65536) - 100, 64);
    const auto tiny = clean_record(16 * 65536, 0, 16);
    // A model far wider than the picture must not stretch it.
    const auto long_model = clean_record(16 * 65536, 0, 16, std::string(5000, 'M'));
    // Only borrows the records, which the unique_ptrs above keep alive through the loop. The first
    // entry names std::pair and so fixes the type of the other two.
    for (const auto &[name, rec] : {std::pair{"huge", huge.get()}, {"tiny", tiny.get()}, {"long", long_model.get()}}) {
        const std::string svg = write_picture(dir, std::string(name) + ".svg", *rec);
        const picture::ParsedSvg parsed = picture::parse_svg(svg);
        ASSERT_TRUE(parsed.valid) << name << ": " << parsed.error;
        // Compared as text, so the attribute must be the bare number without a unit.
        EXPECT_EQ(parsed.width, std::to_string(PICTURE_WIDTH_PX)) << name;
        EXPECT_EQ(parsed.height, std::to_string(PICTURE_HEIGHT_PX)) << name;
        const picture::Png png = picture::render(svg, dir.file(std::string(name) + ".png"));
        EXPECT_EQ(png.warnings, "") << name;
        EXPECT_EQ(png.width, PICTURE_WIDTH_PX) << name;
        EXPECT_EQ(png.height, PICTURE_HEIGHT_PX) << name;
    }
    // One cell for each tested block: the count follows the range and not the size of the disk.
    EXPECT_EQ(surface_cells_count(huge->surface_cells), 64u);
    EXPECT_EQ(surface_cells_count(tiny->surface_cells), 16u);
}

TEST(Picture, TheGridFitsItsAreaInDiskOrderWithTheLargestCells)
{
    // Covers a single cell, counts that cannot fill their last row, one more than half the
    // maximum, and the maximum with its neighbour.
    const size_t counts[] = {1, 2, 3, 16, 100, 1000, 2049, 4095, 4096};
    for (const size_t count : counts) {
        const SurfaceGridLayout grid = surface_grid_layout(count);
        ASSERT_GE(grid.cell_px, 1) << count;
        EXPECT_GE(grid.columns * grid.rows, count) << count;
        // One row fewer must be too small, otherwise the last row would hold no cell.
        EXPECT_LT((grid.rows - 1) * grid.columns, count) << count << ": an empty last row";
        const CellBox first = surface_grid_cell(grid, 0), last = surface_grid_cell(grid, count - 1);
        // Measured from the top of the first cell to the bottom of the last, so it checks the
        // placed boxes and not only the layout's numbers.
        EXPECT_LE(last.top_px + last.size_px - first.top_px, 256) << count;
        EXPECT_LE(static_cast<double>(grid.columns * grid.cell_px), 1024) << count;
        // One pixel more and the cells would not fit.
        const size_t wider_columns = 1024 / static_cast<size_t>(grid.cell_px + 1);
        // Rounds up. 4096 cells of 8 px make 128 columns and 32 rows, exactly 1024 by 256; at 9 px
        // there are 113 columns and 37 rows, 333 px high. The max keeps the division from dividing
        // by zero when not even one wider cell fits across.
        const size_t wider_rows = (count + wider_columns - 1) / std::max<size_t>(wider_columns, 1);
        EXPECT_TRUE(wider_columns == 0 || static_cast<int>(wider_rows) * (grid.cell_px + 1) > 256) << count;
        for (size_t c = 1; c < count; ++c) {
            const CellBox before = surface_grid_cell(grid, c - 1), here = surface_grid_cell(grid, c);
            // A cell stands directly right of the one before it or starts the next row at the
            // grid's left edge, which together give disk order without gaps or overlaps.
            const bool right_of = here.top_px == before.top_px && here.left_px == before.left_px + grid.cell_px;
            const bool next_row = here.top_px == before.top_px + grid.cell_px && here.left_px == grid.left_px;
            ASSERT_TRUE(right_of || next_row) << count << " cell " << c;
        }
    }
}

}  // namespace
