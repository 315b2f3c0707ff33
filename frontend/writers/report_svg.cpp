// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/report_svg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/block_classes.h"
#include "writers/svg_document.h"

namespace {

// The regions of the picture, in pixels.
constexpr double MARGIN_PX = 24;
constexpr double GRID_TOP_PX = 250;
constexpr double GRID_WIDTH_PX = 1024;
constexpr double GRID_HEIGHT_PX = 256;
// One margin to the right of the grid, which ends at 24 + 1024 = 1048.
constexpr double LEGEND_LEFT_PX = 1072;
constexpr double PLOT_LEFT_PX = 96;
constexpr double PLOT_TOP_PX = 572;
// 1024 + 24 - 96 = 952, so the plot's right edge falls at 1048, under the grid's; the space on its
// left holds the time labels.
constexpr double PLOT_WIDTH_PX = GRID_WIDTH_PX + MARGIN_PX - PLOT_LEFT_PX;
constexpr double PLOT_HEIGHT_PX = 260;

constexpr size_t MODEL_CHARS = 64;  // longer device texts are cut
constexpr size_t PATH_CHARS = 96;
constexpr size_t REASON_CHARS = 150;
constexpr size_t REASON_LINES = 4;

constexpr const char *TEXT_GREY = "#505050";
constexpr const char *FRAME_GREY = "#606060";
constexpr const char *GRID_LINE_GREY = "#e4e4e4";

// Indexed by block class, so the order must follow the class numbers. The last two fills are
// equal; only the colour of the cross from surface_failure_mark() tells them apart.
const char *const class_fills[BLOCK_CLASSES] = {
    "#dcdcdc",  // <3ms
    "#b4b4b4",  // <10ms
    "#8c8c8c",  // <50ms
    "#2e9e2e",  // <150ms
    "#d01010",  // <500ms
    "#700000",  // >500ms
    "#000000",  // error, with its cross
    "#000000",  // mismatch, with its cross
};

bool marked_class(int block_class) { return block_class == CLASS_ERROR || block_class == CLASS_MISMATCH; }

// Any class but CLASS_ERROR gets the mismatch id, so ask only for classes that marked_class()
// accepts.
const char *mark_pattern_id(int block_class)
{
    return block_class == CLASS_ERROR ? "mark-error" : "mark-mismatch";
}

// std::to_chars ignores the locale; a figure too long for the fixed form (a
// speed from a report of no time at all) is written in the shortest form.
std::string fixed(double value, int decimals)
{
    char text[64];
    auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    // 1e70 with one decimal needs 73 characters and does not fit in 64; the second call then gives
    // "1e+70".
    if (written.ec != std::errc())
        written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

// "0 B", "64 KiB", "1.5 TiB": binary units, one decimal unless whole.
std::string human_bytes(uint64_t bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int unit = 0;
    double value = static_cast<double>(bytes);
    // Stops at the last unit. 1610612736 bytes are divided three times and become 1.5, written
    // "1.5 GiB"; 65536 becomes exactly 64 and loses its decimal.
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    const bool whole = value == std::floor(value);
    return (whole ? fixed(value, 0) : fixed(value, 1)) + " " + units[unit];
}

// "12.3 s", "5 min 03 s", "1 h 02 min 05 s".
std::string human_duration(double seconds)
{
    // Written as a negation so that a NaN, which fails every comparison, becomes 0 along with
    // negative values.
    if (!(seconds >= 0))
        seconds = 0;
    // Past any test's length, and within what a whole count of seconds holds.
    seconds = std::min(seconds, 1e15);
    if (seconds < 60)
        return fixed(seconds, 1) + " s";
    // The fraction is dropped from a minute on. 3725.8 gives 3725: 3725 / 3600 = 1 h, 62 % 60 = 02
    // min, 3725 % 60 = 05 s.
    const uint64_t whole = static_cast<uint64_t>(seconds);
    const auto two = [](uint64_t n) { return std::string(n < 10 ? 1 : 0, '0').append(std::to_string(n)); };
    if (whole < 3600)
        return std::to_string(whole / 60) + " min " + two(whole % 60) + " s";
    return std::to_string(whole / 3600) + " h " + two(whole / 60 % 60) + " min " + two(whole % 60) + " s";
}

// The text as the JSON report keeps it (bytes that are not UTF-8 become
// U+FFFD there), so that a picture drawn again from the report is the same.
std::string as_kept(const std::string &text)
{
    using nlohmann::json;
    // The replace handler matters: by default dump() throws on bytes that are not UTF-8. Parsing
    // the result undoes the JSON escapes, so quotes and backslashes come back as they were.
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

std::string blocks_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

const char *verdict_colour(Verdict verdict)
{
    switch (verdict) {
    case Verdict::healthy:
        return "#1b7a1b";
    case Verdict::weak:
        return "#a05000";
    case Verdict::failing:
        return "#c00000";
    case Verdict::interrupted:
        return TEXT_GREY;
    }
    return "#000000";
}

// A black square with a cross in the mark's colour.
void draw_mark(SvgDocument &svg, double left, double top, double size, int block_class)
{
    svg.rect(left, top, size, size, class_fills[block_class]);
    // The inset keeps the cross's ends off the square's edges. The stroke is an eighth of the size
    // but at least 1.6 px, the floor applying below 12.8 px: a 16 px swatch gets 2 px.
    const double inset = size * 0.18;
    const SvgStroke cross{surface_failure_mark(block_class), std::max(1.6, size / 8), {}};
    svg.line(left + inset, top + inset, left + size - inset, top + size - inset, cross);
    svg.line(left + inset, top + size - inset, left + size - inset, top + inset, cross);
}

// What the read-back after a zero-fill found, after the time line.
std::string read_back_text(const DiskRecord &rec)
{
    // Three cases in order: no read-back asked for adds nothing to the line, one that never began
    // says so, and one that ran gives its counts. An early stop and a capacity wrap can both be
    // appended.
    if (!rec.verify)
        return "";
    if (!rec.verify_ran)
        return " \u00b7 Read back: stopped before it began";
    std::string text = " \u00b7 Read back: " + std::to_string(rec.verify_verified) + " of " +
                       blocks_text(rec.blocks_total) + " as written";
    if (rec.verify_interrupted)
        text += ", stopped after " + std::to_string(rec.verify_blocks_done);
    if (rec.wrap)
        text += ", capacity wraps";
    return text;
}

void draw_title(SvgDocument &svg, const DiskRecord &rec, const VerdictResult &verdict)
{
    // A copy, so that the device's texts can be replaced by their as_kept() forms while the record
    // stays untouched.
    RecordDevice dev = rec.device;
    dev.path = as_kept(dev.path);
    dev.name = as_kept(dev.name);
    dev.model = as_kept(dev.model);
    if (dev.serial)
        dev.serial = as_kept(*dev.serial);
    svg.text(MARGIN_PX, 40, "vardo " + as_kept(rec.test) + " test of " + dev.path + " (" + dev.name + ")",
             {22, true}, PATH_CHARS);
    // The limit is for the whole line: 2 * 64 + 20 = 148 characters, room for two texts of 64 and
    // their 18 characters of labels.
    svg.text(MARGIN_PX, 66,
             "Model: " + (dev.model.empty() ? std::string("not known") : dev.model) +
                 " \u00b7 Serial: " + dev.serial.value_or("not known"),
             {14}, 2 * MODEL_CHARS + 20);
    svg.text(MARGIN_PX, 86,
             "Capacity: " + human_bytes(dev.capacity_bytes) + " (" + std::to_string(dev.capacity_bytes) +
                 " bytes), " + std::to_string(dev.logical_sector_bytes) + "-byte sectors \u00b7 Tested: sectors " +
                 std::to_string(record_first_lba(rec)) + "\u2013" + std::to_string(record_last_lba(rec)) +
                 ", " + std::to_string(rec.blocks_done) + " of " + blocks_text(rec.blocks_total) + " of " +
                 human_bytes(rec.block_bytes),
             {14});
    // Speed is in decimal megabytes, 1e6 bytes, unlike the binary units of the capacity above.
    svg.text(MARGIN_PX, 106,
             "Started " + record_iso8601(rec.started) + " \u00b7 Duration " + human_duration(rec.seconds) +
                 " \u00b7 Average speed " + fixed(record_bytes_per_second(rec) / 1e6, 1) + " MB/s" +
                 read_back_text(rec),
             {14});

    svg.text(MARGIN_PX, 138, std::string("Verdict: ") + verdict_name(verdict.verdict),
             {18, true, "start", verdict_colour(verdict.verdict)});
    const size_t reasons = verdict.reasons.size();
    for (size_t i = 0; i < std::min(reasons, REASON_LINES); ++i) {
        std::string line = "\u2022 " + as_kept(verdict.reasons[i]);
        // The last line gives way to a count only when there are more reasons than lines. Four
        // reasons are all shown; of six, three are shown and the fourth line says "and 3 more
        // reasons", since reasons - i = 6 - 3.
        if (i + 1 == REASON_LINES && reasons > REASON_LINES)
            line = "\u2022 and " + std::to_string(reasons - i) + " more reasons: see the JSON report.";
        // The fourth line lies at 160 + 19 * 3 = 217, still above the grid's heading at 238. More
        // lines would need the grid moved down.
        svg.text(MARGIN_PX + 8, 160 + 19 * static_cast<double>(i), line, {14}, REASON_CHARS);
    }
}

// The state a cell is drawn in: its worst class, or -1 when not tested.
int cell_state(const SurfaceCells &cells, size_t cell) { return cells.cells[cell].worst_class; }

// An error or mismatch is filled with a pattern that draw_mark_patterns() defines under the same
// id; other states get a plain colour.
std::string cell_fill(int state)
{
    if (marked_class(state))
        return std::string("url(#") + mark_pattern_id(state) + ")";
    return surface_class_fill(state);
}

// The tile is one cell in size and starts at the grid's corner, so a rectangle over several marked
// cells shows one cross in each. The mark is drawn at 0, 0 because its place comes from the
// pattern.
void draw_mark_patterns(SvgDocument &svg, const SurfaceGridLayout &layout)
{
    const double size = layout.cell_px;
    for (const int block_class : {CLASS_ERROR, CLASS_MISMATCH}) {
        svg.begin_pattern(mark_pattern_id(block_class), layout.left_px, layout.top_px, size, size);
        draw_mark(svg, 0, 0, size, block_class);
        svg.end_pattern();
    }
}

// The outline of the tested range: whole rows, then the last, partial one.
SvgPath grid_outline(const SurfaceGridLayout &layout)
{
    const double cell = layout.cell_px;
    const double left = layout.left_px, top = layout.top_px;
    const double right = left + cell * static_cast<double>(layout.columns);
    // 1000 cells in 16 rows of 64 leave 1000 - 15 * 64 = 40 in the last row.
    const size_t last_row_cells = layout.cells - (layout.rows - 1) * layout.columns;
    const double last_right = left + cell * static_cast<double>(last_row_cells);
    const double bottom = top + cell * static_cast<double>(layout.rows);
    SvgPath outline;
    outline.move_to(left, top).horizontal_to(right);
    if (last_row_cells == layout.columns) {
        outline.vertical_to(bottom);
    } else {
        // A short last row makes a step: down to the top of that row, back to its last cell, then
        // down to the bottom.
        outline.vertical_to(bottom - cell).horizontal_to(last_right).vertical_to(bottom);
    }
    outline.horizontal_to(left).close();
    return outline;
}

void draw_grid(SvgDocument &svg, const SurfaceCells &cells)
{
    const size_t count = surface_cells_count(cells);
    svg.text(MARGIN_PX, GRID_TOP_PX - 12,
             "Surface in disk order, left to right and top to bottom: " + std::to_string(count) +
                 (count == 1 ? " cell of " : " cells of ") + blocks_text(cells.blocks_per_cell) +
                 ", each coloured by its slowest block",
             {15, true});
    // With no cells the heading stands alone; the outline and the separators below rely on a count
    // of at least 1.
    if (count == 0)
        return;
    const SurfaceGridLayout layout = surface_grid_layout(count);
    draw_mark_patterns(svg, layout);
    const double cell_px = layout.cell_px;
    // Runs of cells in one state along a row are one rectangle.
    for (size_t row = 0; row < layout.rows; ++row) {
        const size_t row_first = row * layout.columns;
        // The last row may be short, so its end is the cell count and not a full row.
        const size_t row_end = std::min(count, row_first + layout.columns);
        size_t run = row_first;
        while (run < row_end) {
            const int state = cell_state(cells, run);
            size_t end = run + 1;
            // A run ends with its row, since one rectangle cannot go on in the next. Runs of
            // marked cells can be joined too, as their pattern repeats for each cell.
            while (end < row_end && cell_state(cells, end) == state)
                ++end;
            // Untested runs are not drawn, so the picture's white background shows there.
            if (state >= 0) {
                const CellBox box = surface_grid_cell(layout, run);
                svg.rect(box.left_px, box.top_px, cell_px * static_cast<double>(end - run), cell_px,
                         cell_fill(state));
            }
            run = end;
        }
    }
    // Large cells get thin separators, so that each block of a small disk
    // can be told from its neighbour.
    if (layout.cell_px >= 12) {
        const SvgStroke separator{"#ffffff", 1, {}};
        for (size_t column = 1; column < layout.columns; ++column) {
            const double x = layout.left_px + cell_px * static_cast<double>(column);
            // Counts the rows that have a cell to the right of this line. With 1000 cells in 64
            // columns, column 39 gives (1000 - 39 + 63) / 64 = 16 rows, but column 40 gives 15, so
            // no line runs past the end of the short row. The layout never has more columns than
            // cells, so the subtraction cannot wrap.
            const size_t rows_here = (count - column + layout.columns - 1) / layout.columns;
            svg.line(x, layout.top_px, x, layout.top_px + cell_px * static_cast<double>(rows_here), separator);
        }
        for (size_t row = 1; row < layout.rows; ++row) {
            const double y = layout.top_px + cell_px * static_cast<double>(row);
            // The length of the row above the line, which is a full one because only the last row
            // can be short.
            const size_t columns_here = std::min(layout.columns, count - (row - 1) * layout.columns);
            svg.line(layout.left_px, y, layout.left_px + cell_px * static_cast<double>(columns_here), y,
                     separator);
        }
    }
    // Drawn last, so that the frame lies over the fills and the ends of the separators.
    svg.path(grid_outline(layout), "none", {FRAME_GREY, 1, {}});
}

void draw_legend(SvgDocument &svg, const DiskRecord &rec)
{
    double y = GRID_TOP_PX;
    svg.text(LEGEND_LEFT_PX, y - 12, "Slowest block", {15, true});
    const double swatch = 16;
    // Writes the label and the count beside the swatch at the current y, then moves y down for the
    // next one. The swatch must therefore be drawn before its entry() call.
    const auto entry = [&](const std::string &label, uint64_t blocks) {
        svg.text(LEGEND_LEFT_PX + swatch + 8, y + 13, label, {13});
        svg.text(PICTURE_WIDTH_PX - MARGIN_PX, y + 13, std::to_string(blocks), {13, false, "end"});
        y += 24;
    };
    for (int block_class = 0; block_class < BLOCK_CLASSES; ++block_class) {
        if (marked_class(block_class))
            draw_mark(svg, LEGEND_LEFT_PX, y, swatch, block_class);
        else
            svg.rect(LEGEND_LEFT_PX, y, swatch, swatch, class_fills[block_class], {FRAME_GREY, 0.5, {}});
        entry(block_class_label(block_class), rec.class_counts[block_class]);
    }
    svg.rect(LEGEND_LEFT_PX, y, swatch, swatch, SURFACE_NOT_TESTED_FILL, {FRAME_GREY, 0.5, {}});
    // The min() keeps the unsigned difference from wrapping should blocks_done exceed the total;
    // such a record shows 0 here.
    entry("not tested", rec.blocks_total - std::min(rec.blocks_total, rec.blocks_done));
    svg.text(LEGEND_LEFT_PX, y + 10, "blocks per class", {12, false, "start", TEXT_GREY});
}

std::string decade_label(int decade)
{
    if (decade >= 3)
        return std::string(1, '1').append(static_cast<size_t>(decade - 3), '0').append(" s");
    if (decade >= 0)
        return std::string(1, '1').append(static_cast<size_t>(decade), '0').append(" ms");
    return "0." + std::string(static_cast<size_t>(-decade - 1), '0') + "1 ms";
}

void draw_time_axes(SvgDocument &svg, const TimeAxis &axis, const DiskRecord &rec)
{
    const double right = axis.left_px + axis.width_px;
    const double bottom = axis.top_px + axis.height_px;
    for (int decade = axis.lowest_decade; decade <= axis.highest_decade; ++decade) {
        // The axis takes microseconds, hence the 3 added: decade -2 is 10 us. Rounding guards
        // against a pow() result just under the whole number, which a plain cast would cut to one
        // less.
        const double y = time_axis_y(axis, static_cast<uint64_t>(std::llround(std::pow(10.0, decade + 3))));
        svg.line(axis.left_px, y, right, y, {GRID_LINE_GREY, 1, {}});
        svg.text(axis.left_px - 6, y + 4, decade_label(decade), {11, false, "end", TEXT_GREY});
    }
    // Placed by the same scale as the blocks' times. Its label is fixed text and has to be changed
    // together with SLOW_BLOCK_US.
    const double slow_y = time_axis_y(axis, SLOW_BLOCK_US);
    svg.line(axis.left_px, slow_y, right, slow_y, {"#c00000", 1, "6 4"});
    svg.text(right - 4, slow_y - 4, "500 ms", {11, false, "end", "#c00000"});

    const uint64_t range_start = record_block_offset(rec, rec.first_block);
    // An end at or before the start gives an empty range instead of a wrapped difference; all five
    // labels then show the start.
    const uint64_t range_bytes = rec.end_bytes > range_start ? rec.end_bytes - range_start : 0;
    for (int quarter = 0; quarter <= 4; ++quarter) {
        const double x = axis.left_px + axis.width_px * quarter / 4;
        svg.line(x, bottom, x, bottom + 5, {FRAME_GREY, 1, {}});
        const uint64_t q = static_cast<uint64_t>(quarter);
        // Quarters without multiplying the whole range, which could overflow. For 10 bytes the
        // third quarter is 2 * 3 + 2 * 3 / 4 = 7, and the fourth is 8 + 2 = 10, exactly the end.
        const uint64_t offset = range_start + range_bytes / 4 * q + range_bytes % 4 * q / 4;
        // The first and last labels are anchored inwards, so they do not reach past the plot's
        // sides.
        const char *anchor = quarter == 0 ? "start" : quarter == 4 ? "end" : "middle";
        svg.text(x, bottom + 19, human_bytes(offset), {11, false, anchor, TEXT_GREY});
    }
    svg.text(axis.left_px + axis.width_px / 2, bottom + 36, "position on the disk (bytes from its start)",
             {12, false, "middle", TEXT_GREY});
    svg.rect(axis.left_px, axis.top_px, axis.width_px, axis.height_px, "none", {FRAME_GREY, 1, {}});
}

// The steps of one figure of the cells, one path piece per run of tested
// cells; `area` closes each piece down to the axis.
SvgPath time_steps(const TimeAxis &axis, const SurfaceCells &cells, bool maximum, bool area)
{
    SvgPath steps;
    const double bottom = axis.top_px + axis.height_px;
    const size_t count = surface_cells_count(cells);
    size_t cell = 0;
    while (cell < count) {
        // Untested cells end a piece and are passed over, so the figure has a gap there and not a
        // drop to zero.
        if (cells.cells[cell].blocks_done == 0) {
            ++cell;
            continue;
        }
        const double run_left = time_axis_x(axis, cells, cell);
        bool first = true;
        // Goes on from the outer loop's index. The cell that got here is tested, so at least one
        // step is drawn and the outer loop always advances.
        for (; cell < count && cells.cells[cell].blocks_done != 0; ++cell) {
            const SurfaceCell &figures = cells.cells[cell];
            const double y = time_axis_y(axis, maximum ? figures.max_us : figures.median_us);
            // Only the first cell of a piece moves the pen. The area starts at the axis and rises
            // to the first value; the line starts at that value, without an upright in front of
            // it.
            if (first && area)
                steps.move_to(run_left, bottom).vertical_to(y);
            else if (first)
                steps.move_to(run_left, y);
            else
                steps.vertical_to(y);
            // A cell ends where the next one begins, so neighbouring steps meet exactly.
            steps.horizontal_to(time_axis_x(axis, cells, cell + 1));
            first = false;
        }
        if (area)
            steps.vertical_to(bottom).close();
    }
    return steps;
}

void draw_time_panel(SvgDocument &svg, const DiskRecord &rec)
{
    const SurfaceCells &cells = rec.surface_cells;
    const TimeAxis axis = surface_time_axis(cells);
    svg.text(MARGIN_PX, axis.top_px - 14,
             "Block time over the disk, per cell: maximum (shaded) and median (line), log scale", {15, true});
    // Later shapes cover earlier ones: the grid lines lie under the shaded maximum, and the median
    // line is drawn on top of both.
    draw_time_axes(svg, axis, rec);
    svg.path(time_steps(axis, cells, true, true), TIME_MAXIMUM_FILL);
    svg.path(time_steps(axis, cells, false, false), "none", {TIME_MEDIAN_COLOUR, 1.5, {}});

    // The key stands in the legend's column, level with the top of the plot.
    const double key_top = axis.top_px + 8;
    svg.rect(LEGEND_LEFT_PX, key_top, 16, 16, TIME_MAXIMUM_FILL);
    svg.text(LEGEND_LEFT_PX + 24, key_top + 13, "maximum", {13});
    svg.line(LEGEND_LEFT_PX, key_top + 34, LEGEND_LEFT_PX + 16, key_top + 34, {TIME_MEDIAN_COLOUR, 1.5, {}});
    svg.text(LEGEND_LEFT_PX + 24, key_top + 38, "median", {13});
}

}  // namespace

SurfaceGridLayout surface_grid_layout(size_t cells)
{
    // What an empty grid gets: cells of 1 px, 1024 columns and one row.
    SurfaceGridLayout layout{MARGIN_PX, GRID_TOP_PX, 1, static_cast<size_t>(GRID_WIDTH_PX), 1, cells};
    if (cells == 0)
        return layout;
    // Tries whole pixel sizes from 256 down and takes the first whose rows fit the height. For
    // 1000 cells that is 16 px: 1024 / 16 = 64 columns, 16 rows, 256 px high; at 17 px, 60 columns
    // need 17 rows, which is 289 px. At 1 px up to 1024 * 256 = 262144 cells fit.
    for (int size = static_cast<int>(GRID_HEIGHT_PX); size >= 1; --size) {
        const size_t columns = static_cast<size_t>(GRID_WIDTH_PX) / static_cast<size_t>(size);
        const size_t rows = (cells + columns - 1) / columns;
        if (static_cast<double>(rows) * size <= GRID_HEIGHT_PX) {
            layout.cell_px = size;
            // Fewer cells than columns narrow the grid to the cells there are: 3 cells at 256 px
            // use 3 columns, not 4, so the outline has no empty place in it.
            layout.columns = std::min(columns, cells);
            layout.rows = (cells + layout.columns - 1) / layout.columns;
            return layout;
        }
    }
    return layout;  // more cells than pixels: not laid out by surface_cells_prepare()
}

// Cells are numbered row by row from 0. With 64 columns of 16 px, cell 130 is column 2 of row 2,
// at 24 + 32 = 56 and 250 + 32 = 282. The layout must have at least one column.
CellBox surface_grid_cell(const SurfaceGridLayout &layout, size_t cell)
{
    const double size = layout.cell_px;
    return {layout.left_px + size * static_cast<double>(cell % layout.columns),
            layout.top_px + size * static_cast<double>(cell / layout.columns), size};
}

TimeAxis surface_time_axis(const SurfaceCells &cells)
{
    uint64_t slowest_us = 0;
    for (const SurfaceCell &cell : cells.cells)
        slowest_us = std::max(slowest_us, cell.max_us);
    int highest = 4;  // 10 s
    // The scale grows only when a block took longer than 10 s, so pictures without such a block
    // share one scale and can be compared. A slowest block of 30 s raises the top to 10^5 ms, or
    // 100 s; the growth ends at decade 9.
    while (highest < 9 && std::pow(10.0, highest + 3) < static_cast<double>(slowest_us))
        ++highest;
    return {PLOT_LEFT_PX, PLOT_TOP_PX, PLOT_WIDTH_PX, PLOT_HEIGHT_PX, -2, highest};
}

double time_axis_y(const TimeAxis &axis, uint64_t us)
{
    const double lowest = axis.lowest_decade, highest = axis.highest_decade;
    const double ms = static_cast<double>(us) / 1000;
    // A time of 0 has no logarithm and is put on the lowest decade; times outside the scale are
    // held at its edges.
    const double decade = ms > 0 ? std::clamp(std::log10(ms), lowest, highest) : lowest;
    // y grows downwards, so the highest decade is at the top. On a scale of -2 to 4, 100 ms is
    // decade 2 and lies (4 - 2) / 6 of the height below the top.
    return axis.top_px + axis.height_px * (highest - decade) / (highest - lowest);
}

double time_axis_x(const TimeAxis &axis, const SurfaceCells &cells, size_t cell)
{
    // A record without blocks would otherwise divide by zero.
    if (cells.blocks_total == 0)
        return axis.left_px;
    // The left edge of a cell, or the right edge of the one before it, so the cell count itself is
    // a valid argument. The last cell may hold fewer blocks: with 10 blocks in cells of 4, cell 3
    // gives min(10, 12) = 10, the full width.
    const uint64_t blocks_before = std::min(cells.blocks_total, static_cast<uint64_t>(cell) * cells.blocks_per_cell);
    return axis.left_px + axis.width_px * static_cast<double>(blocks_before) / static_cast<double>(cells.blocks_total);
}

const char *surface_class_fill(int block_class)
{
    // Takes in the -1 of a cell not tested, and keeps any other number outside the table from
    // being used as an index.
    if (block_class < 0 || block_class >= BLOCK_CLASSES)
        return SURFACE_NOT_TESTED_FILL;
    return class_fills[block_class];
}

// Means something only for the two marked classes; any other number gets the error's colour.
const char *surface_failure_mark(int block_class)
{
    return block_class == CLASS_MISMATCH ? "#00e5ff" : "#ffd400";
}

// Draws the whole picture from the record and the verdict alone. The parts do not hand results to
// one another: each takes its place from the constants at the top and adds its shapes to the same
// document, which finish() turns into the text returned.
std::string surface_picture_svg(const DiskRecord &rec, const VerdictResult &verdict)
{
    SvgDocument svg(PICTURE_WIDTH_PX, PICTURE_HEIGHT_PX,
                    "vardo " + as_kept(rec.test) + " test of " + as_kept(rec.device.path) + ": " +
                        verdict_name(verdict.verdict));
    // The background has to come first, as SVG paints in document order and it would cover
    // whatever was drawn before it.
    svg.rect(0, 0, PICTURE_WIDTH_PX, PICTURE_HEIGHT_PX, "#ffffff");
    draw_title(svg, rec, verdict);
    draw_grid(svg, rec.surface_cells);
    draw_legend(svg, rec);
    draw_time_panel(svg, rec);
    return svg.finish();
}
