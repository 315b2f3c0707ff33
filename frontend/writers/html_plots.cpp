// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/html_plots.h"

#include <algorithm>
#include <cmath>

#include "record/block_classes.h"
#include "writers/html_page.h"
#include "writers/report_svg.h"
#include "writers/svg_document.h"

namespace {

// Draws three plots as SVG documents: the rate along the disk, the histogram of block times and
// the drive's temperature. Each follows the same path: frame_of sets aside the margins, draw_frame
// paints the background and titles, then come grid, ticks and data, and draw_axes adds the outline
// before the document is finished. SVG paints in the order of writing, so that order decides what
// covers what. The data is scaled to the frame by linear or logarithmic mappings, whose divisors
// are kept above zero for empty records too.
constexpr double LEFT_PX = 90;
constexpr double RIGHT_PX = 24;
constexpr double TOP_PX = 34;
// Holds the two rows of text below the frame, whose baselines are 18 and 38 pixels under it.
constexpr double BOTTOM_PX = 46;
constexpr const char *AXIS_GREY = "#606060";
constexpr const char *GRID_GREY = "#e4e4e4";
constexpr const char *LINE_BLUE = "#0550ae";
constexpr const char *FAILED_RED = "#cf222e";

// The plotting area inside the margins, in pixels. SVG's y grows downwards, so bottom() is the
// larger number and a value is drawn at bottom() minus its height.
struct Frame {
    double left, top, width, height;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
};

// The bottom margin is taken off the height, so bottom() + BOTTOM_PX is the picture's full height
// again, which draw_frame relies on for its background. A larger `top_px` makes room above the
// frame without moving its lower edge.
Frame frame_of(int height_px, double top_px = TOP_PX)
{
    return {LEFT_PX, top_px, PLOT_WIDTH_PX - LEFT_PX - RIGHT_PX, height_px - top_px - BOTTOM_PX};
}

// A round step for an axis from 0 to `top`: 1, 2 or 5 times a power of ten,
// some 4 to 10 ticks.
double tick_step(double top)
{
    // Written as a negation so that a NaN is caught along with zero and negatives, for which the
    // logarithm has no finite value.
    if (!(top > 0))
        return 1;
    // Aims at five steps and rounds up to the next round number. For 230, raw is 46 and power 10;
    // 10 and 20 are too small, so the step is 50. For 300, raw is 60, above 5 * 10, and the last
    // line returns 100.
    const double raw = top / 5;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0})
        if (raw <= m * power)
            return m * power;
    return 10 * power;
}

// Whole numbers and those from 100 up get no decimals, the rest one: 3 gives "3", 12.5 gives
// "12.5" and 228.4 gives "228".
std::string number_text(double value) { return html_fixed(value, value >= 100 || value == std::floor(value) ? 0 : 1); }

// Must be the first drawing call: its white rectangle covers the whole picture and would hide
// anything drawn before it.
void draw_frame(SvgDocument &svg, const Frame &f, const std::string &title, const std::string &x_label,
                const std::string &y_label)
{
    svg.rect(0, 0, PLOT_WIDTH_PX, f.bottom() + BOTTOM_PX, "#ffffff");
    svg.text(f.left, 22, title, {.size_px = 16, .bold = true});
    svg.text(f.left + f.width / 2, f.bottom() + 38, x_label, {.size_px = 13, .anchor = "middle", .colour = AXIS_GREY});
    svg.text(14, f.top - 10, y_label, {.size_px = 13, .colour = AXIS_GREY});
}

// Linear y ticks from 0 to top, with their labels and grid lines.
void draw_linear_y(SvgDocument &svg, const Frame &f, double low, double top)
{
    const double step = tick_step(top - low);
    // Starts at the first multiple of the step not below `low`. Repeated adding gathers rounding
    // errors, and the thousandth of a step keeps the tick at `top` from being lost to them.
    for (double v = std::ceil(low / step) * step; v <= top + step / 1000; v += step) {
        // `top` must be greater than `low`, or this divides by zero; the callers see to that when
        // they choose their limits.
        const double y = f.bottom() - (v - low) / (top - low) * f.height;
        svg.line(f.left, y, f.right(), y, {.colour = GRID_GREY});
        svg.text(f.left - 8, y + 4, number_text(v), {.size_px = 12, .anchor = "end", .colour = AXIS_GREY});
    }
}

// Called after the data, so the outline lies over grid lines and curves that touch the frame's
// edge.
void draw_axes(SvgDocument &svg, const Frame &f)
{
    svg.rect(f.left, f.top, f.width, f.height, "none", {.colour = AXIS_GREY});
}

// "1 TB", "500 GB": a position on the disk in decimal units.
std::string bytes_text(double bytes)
{
    const char *units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    int unit = 0;
    // Stops at the last unit, so larger values keep growing in PB: 500e9 gives "500 GB" and 2e18
    // gives "2000 PB".
    while (bytes >= 1000 && unit < 5) {
        bytes /= 1000;
        ++unit;
    }
    return number_text(bytes) + " " + units[unit];
}

}  // namespace

// The block size over the cell's median time. A block of 1048576 bytes in 4096 us gives 256 MB/s.
// Zero means that there is no rate to show, which rate_along_disk_svg draws as a gap.
double cell_rate_mb_per_s(const DiskRecord &rec, const SurfaceCell &cell)
{
    if (cell.blocks_done == 0 || cell.median_us == 0)
        return 0;
    // Bytes per microsecond are 10^6 bytes per second.
    return static_cast<double>(rec.block_bytes) / static_cast<double>(cell.median_us);
}

std::string rate_along_disk_svg(const DiskRecord &rec)
{
    const SurfaceCells &cells = rec.surface_cells;
    const Frame f = frame_of(RATE_PLOT_HEIGHT_PX);
    SvgDocument svg(PLOT_WIDTH_PX, RATE_PLOT_HEIGHT_PX, "rate along the disk");
    draw_frame(svg, f, "Rate along the disk (each cell's median block)", "position on the disk", "MB/s");
    const size_t count = surface_cells_count(cells);
    double top = 0;
    for (size_t i = 0; i < count; ++i)
        top = std::max(top, cell_rate_mb_per_s(rec, cells.cells[i]));
    // Rounds the highest rate up to a whole tick: 228.4 has a step of 50 and gives 250. With no
    // rate at all the axis ends at 1, so the divisions by `top` still work.
    top = top > 0 ? std::ceil(top / tick_step(top)) * tick_step(top) : 1;
    draw_linear_y(svg, f, 0, top);
    // At least 1, so that an empty range does not divide by zero.
    const double blocks = static_cast<double>(std::max<uint64_t>(cells.blocks_total, 1));
    // Takes a block's offset within the tested range, not its number on the disk.
    const auto x_of = [&](uint64_t block_in_range) {
        return f.left + static_cast<double>(block_in_range) / blocks * f.width;
    };
    // The disk's position in bytes under the axis, at five points.
    const double start = static_cast<double>(cells.first_block) * static_cast<double>(rec.block_bytes);
    for (int i = 0; i <= 4; ++i) {
        const double x = f.left + f.width * i / 4;
        // The labels count from the disk's start, not the range's. The outer two are anchored
        // inwards so that they stay within the frame's width.
        svg.text(x, f.bottom() + 18, bytes_text(start + blocks * static_cast<double>(rec.block_bytes) * i / 4),
                 {.size_px = 12,
                  .anchor = i == 0   ? "start"
                            : i == 4 ? "end"
                                     : "middle",
                  .colour = AXIS_GREY});
    }
    SvgPath line;
    bool drawing = false;
    for (size_t i = 0; i < count; ++i) {
        const SurfaceCell &cell = cells.cells[i];
        // Made relative to the range, as x_of expects.
        const uint64_t first = surface_cell_first_block(cells, i) - cells.first_block;
        const double x0 = x_of(first), x1 = x_of(first + surface_cell_blocks(cells, i));
        // Failures get a strip just under the axis, at least 2 pixels wide so that a narrow cell
        // still shows. It is drawn before the test of the rate, so a cell where no rate is known
        // has its strip too.
        if (cell.failed_blocks != 0)
            svg.rect(x0, f.bottom() + 2, std::max(x1 - x0, 2.0), 5, FAILED_RED);
        const double rate = cell_rate_mb_per_s(rec, cell);
        // A cell without a rate breaks the line. The next one with a rate starts anew with
        // move_to, so no stroke bridges the gap.
        if (rate <= 0) {
            drawing = false;
            continue;
        }
        const double y = f.bottom() - rate / top * f.height;
        // The line is a staircase: up or down at the cell's left edge, then level across its
        // width, since a cell has one median for all its blocks.
        if (!drawing)
            line.move_to(x0, y);
        else
            line.vertical_to(y);
        line.horizontal_to(x1);
        drawing = true;
    }
    svg.path(line, "none", {.colour = LINE_BLUE, .width = 1.5});
    draw_axes(svg, f);
    return svg.finish();
}

namespace {

// Time in microseconds as text: "250 us", "3 ms", "1.5 s".
std::string time_text(double us)
{
    if (us < 1000)
        return number_text(us) + " \u00b5s";
    if (us < 1000000)
        return number_text(us / 1000) + " ms";
    return number_text(us / 1000000) + " s";
}

}  // namespace

// Rebins the record's fine buckets into ten bars per decade of time and draws both axes as
// logarithms, so that a few slow blocks stay visible beside millions of quick ones. `read_back`
// chooses the second histogram and leaves the class legend out.
std::string latency_histogram_svg(const DiskRecord &rec, bool read_back)
{
    const LatencyHistogram &h = read_back ? rec.verify_latency : rec.latency;
    // A row for the legend between the title and the frame.
    const Frame f = frame_of(HISTOGRAM_PLOT_HEIGHT_PX, TOP_PX + 20);
    SvgDocument svg(PLOT_WIDTH_PX, HISTOGRAM_PLOT_HEIGHT_PX, read_back ? "read-back block times" : "block times");
    draw_frame(svg, f,
               std::string(read_back ? "The read-back's block times" : "Block times over the time classes") + " (" +
                   std::to_string(h.count()) + " blocks, log scales)",
               "time of a block (log scale)", "blocks");
    // From 10 us to the decade above the slowest block, 10 s at least.
    const double low_decade = 1;
    // Exponents of ten in microseconds: 7 is 10 s. A slowest block of 20 s has a logarithm of
    // about 7.3 and moves the end to 8, or 100 s. The inner 1 keeps an empty histogram from taking
    // the logarithm of zero.
    const double high_decade =
        std::max(7.0, std::ceil(std::log10(static_cast<double>(std::max<uint64_t>(h.max_us(), 1)) + 1)));
    const auto x_of = [&](double us) {
        // Times under 10 us land on the left edge and those beyond the last decade on the right
        // edge, so nothing is drawn outside the frame.
        const double d = std::log10(std::max(us, 10.0));
        return f.left + (std::min(d, high_decade) - low_decade) / (high_decade - low_decade) * f.width;
    };
    // Bars of 10 a decade, each the sum of the histogram's buckets in it.
    constexpr int BARS_PER_DECADE = 10;
    const int bars = static_cast<int>((high_decade - low_decade) * BARS_PER_DECADE);
    std::vector<uint64_t> per_bar(static_cast<size_t>(bars), 0);
    for (int b = 0; b < LatencyHistogram::BUCKETS; ++b) {
        const uint64_t n = h.bucket_count(b);
        if (n == 0)
            continue;
        // A bucket is placed whole by its upper bound. 2500 us has a logarithm of 3.398, less 1
        // and times ten is 23.98, so it goes to bar 23, which spans about 1995 to 2512 us.
        const double us = static_cast<double>(LatencyHistogram::bucket_upper(b));
        // The clamp keeps the index inside the vector: a bucket's upper bound can lie beyond the
        // slowest block and so past the last bar.
        const int bar =
            std::clamp(static_cast<int>((std::log10(std::max(us, 10.0)) - low_decade) * BARS_PER_DECADE), 0, bars - 1);
        per_bar[static_cast<size_t>(bar)] += n;
    }
    // At least 1, so log_top is at least 1 as well. A highest bar of 5000 blocks gives 4, for an
    // axis that reaches 1e4.
    const uint64_t most = std::max<uint64_t>(*std::max_element(per_bar.begin(), per_bar.end()), 1);
    const double log_top = std::ceil(std::log10(static_cast<double>(most) + 1));
    for (int decade = 0; decade <= static_cast<int>(log_top); ++decade) {
        const double y = f.bottom() - decade / std::max(log_top, 1.0) * f.height;
        svg.line(f.left, y, f.right(), y, {.colour = GRID_GREY});
        svg.text(f.left - 8, y + 4, decade == 0 ? "1" : "1e" + std::to_string(decade),
                 {.size_px = 12, .anchor = "end", .colour = AXIS_GREY});
    }
    for (int bar = 0; bar < bars; ++bar) {
        const uint64_t n = per_bar[static_cast<size_t>(bar)];
        if (n == 0)
            continue;
        const double from_us = std::pow(10.0, low_decade + static_cast<double>(bar) / BARS_PER_DECADE);
        const double to_us = std::pow(10.0, low_decade + static_cast<double>(bar + 1) / BARS_PER_DECADE);
        // A bar counts one block at least: log10(1 + 1) shows it above the axis.
        const double height = std::log10(static_cast<double>(n) + 1) / std::max(log_top, 1.0) * f.height;
        // One pixel is left between bars, but no bar is narrower than one. The colour is that of
        // the class at the bar's lower edge, so a bar across a class bound takes the faster
        // class's colour.
        svg.rect(x_of(from_us), f.bottom() - height, std::max(x_of(to_us) - x_of(from_us) - 1, 1.0), height,
                 surface_class_fill(block_class_of(static_cast<uint64_t>(from_us), 0)),
                 {.colour = AXIS_GREY, .width = 0.5});
    }
    for (double decade = low_decade; decade <= high_decade; decade += 1)
        svg.text(x_of(std::pow(10.0, decade)), f.bottom() + 18, time_text(std::pow(10.0, decade)),
                 {.size_px = 12, .anchor = "middle", .colour = AXIS_GREY});
    // The classes' bounds, and each class's blocks in the legend above.
    for (int c = 0; c < CLASS_500MS_OR_MORE; ++c) {
        const double x = x_of(static_cast<double>(block_class_upper_us[c]));
        svg.line(x, f.top, x, f.bottom(), {.colour = FAILED_RED, .width = 1, .dash = "4 3"});
    }
    double legend_x = f.left;
    // The classes count the test's own pass (the read-back's failures
    // among them): its histogram alone has their legend.
    for (int c = 0; !read_back && c < BLOCK_CLASSES; ++c) {
        // Without verification the mismatch class is left out of the legend, and the next entry
        // takes its place because legend_x has not moved.
        if (c == CLASS_MISMATCH && !rec.verify)
            continue;
        const std::string label = std::string(block_class_label(c)) + " " + std::to_string(rec.class_counts[c]);
        svg.rect(legend_x, f.top - 22, 12, 12, surface_class_fill(c), {.colour = AXIS_GREY});
        svg.text(legend_x + 16, f.top - 12, label, {.size_px = 12});
        // The text's real width is not known here, so 7.6 pixels a character is an estimate. The
        // 32 covers the square, the gap after it and the space before the next entry; a label of
        // 10 characters advances by 108.
        legend_x += 32 + 7.6 * static_cast<double>(label.size());
    }
    draw_axes(svg, f);
    return svg.finish();
}

std::string temperature_svg(const ReportDetails &details)
{
    const std::vector<ReportTemperaturePoint> &series = details.temperature_series;
    // An empty string tells the caller that there is no plot. The code below reads series[0] and
    // needs at least one point.
    if (series.empty())
        return "";
    const Frame f = frame_of(TEMPERATURE_PLOT_HEIGHT_PX);
    SvgDocument svg(PLOT_WIDTH_PX, TEMPERATURE_PLOT_HEIGHT_PX, "temperature");
    draw_frame(svg, f, "Drive temperature", "hours since the start", "\u00b0C");
    double low = series[0].celsius, high = series[0].celsius, last = 0;
    for (const ReportTemperaturePoint &p : series) {
        low = std::min(low, p.celsius);
        high = std::max(high, p.celsius);
        last = std::max(last, p.seconds);
    }
    for (const std::optional<double> &limit : {details.temperature_warning, details.temperature_critical})
        if (limit && *limit > high && *limit < high + 40)
            high = *limit;
    // Rounds outwards to a multiple of 5 and adds 5 more. A series that stays at 40 gets an axis
    // from 35 to 45, so high - low is never zero.
    low = std::floor(low / 5) * 5 - 5;
    high = std::ceil(high / 5) * 5 + 5;
    draw_linear_y(svg, f, low, high);
    // The entries refer to the optionals inside `details`, so the array is good only as long as
    // that object is.
    const struct {
        const std::optional<double> &celsius;
        const char *label;
        const char *colour;
    } limits[] = {{details.temperature_warning, "warning", "#9a6700"},
                  {details.temperature_critical, "critical", FAILED_RED}};
    for (const auto &limit : limits) {
        // Drops an unset limit and one outside the axis, such as a limit too far above the
        // readings to have stretched it.
        if (!limit.celsius || *limit.celsius < low || *limit.celsius > high)
            continue;
        const double y = f.bottom() - (*limit.celsius - low) / (high - low) * f.height;
        svg.line(f.left, y, f.right(), y, {.colour = limit.colour, .width = 1, .dash = "6 4"});
        svg.text(f.right() - 4, y - 4, std::string(limit.label) + " " + number_text(*limit.celsius) + " \u00b0C",
                 {.size_px = 12, .anchor = "end", .colour = limit.colour});
    }
    // At least one minute, so that a single reading at the start does not divide by zero.
    const double hours = std::max(last / 3600, 1.0 / 60);
    const double step = tick_step(hours);
    for (double h = 0; h <= hours + step / 1000; h += step)
        svg.text(f.left + h / hours * f.width, f.bottom() + 18, number_text(h),
                 {.size_px = 12, .anchor = "middle", .colour = AXIS_GREY});
    SvgPath line;
    for (size_t i = 0; i < series.size(); ++i) {
        // Readings outside the span from 0 to `last` are held at the frame's edge; a negative time
        // would otherwise fall to the left of it.
        const double x = f.left + std::clamp(series[i].seconds / 3600 / hours, 0.0, 1.0) * f.width;
        const double y = f.bottom() - (series[i].celsius - low) / (high - low) * f.height;
        if (i == 0)
            line.move_to(x, y);
        else
            line.line_to(x, y);
        // Each mark is an element of its own, so a long series goes without them to keep the
        // document small. With a single reading the path has no stroke, and the mark is what shows
        // it.
        if (series.size() <= 400)
            svg.rect(x - 2, y - 2, 4, 4, LINE_BLUE);
    }
    svg.path(line, "none", {.colour = LINE_BLUE, .width = 1.5});
    draw_axes(svg, f);
    return svg.finish();
}
