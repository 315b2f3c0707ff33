// SPDX-License-Identifier: GPL-2.0-or-later
// The surface picture of one test, an SVG document of a fixed size whatever
// the disk's: a title with the disk, the run and the verdict; the tested
// range as a grid of cells in disk order coloured by each cell's worst
// class, failing cells marked with a cross; a legend; and the per-cell
// median and maximum block time over the disk's position, on a log scale.
//
// Darker means worse, so that the picture still reads when printed in
// black and white: the three fastest classes are three greys (the
// full-screen map's white shade glyphs, as ink on paper), then its green
// and red, a dark red beyond 500 ms, and black cells with a light cross for
// failed blocks (its "x").
//
// Drawn only from what the kept JSON report holds too, so that a report
// drawn again gives the same document; device texts therefore show bytes
// that are not UTF-8 as U+FFFD, as the report keeps them, and control
// characters as \xHH.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "record/surface_cells.h"
#include "record/disk_record.h"
#include "record/verdict.h"

constexpr int PICTURE_WIDTH_PX = 1280;
constexpr int PICTURE_HEIGHT_PX = 890;

// Where the cells of the grid are: row by row from the top left, square
// cells of the largest whole number of pixels with which all fit.
struct SurfaceGridLayout {
    double left_px, top_px;
    int cell_px;
    size_t columns, rows;
    size_t cells;
};
SurfaceGridLayout surface_grid_layout(size_t cells);

struct CellBox {
    double left_px, top_px, size_px;
};
CellBox surface_grid_cell(const SurfaceGridLayout &layout, size_t cell);

// The time panel: block positions left to right, block times in
// milliseconds on a log scale from 0.01 ms up to 10 s, or further up to the
// decade above the slowest block.
struct TimeAxis {
    double left_px, top_px, width_px, height_px;
    int lowest_decade, highest_decade;  // powers of ten of milliseconds
};
TimeAxis surface_time_axis(const SurfaceCells &cells);
double time_axis_y(const TimeAxis &axis, uint64_t us);
// Left edge of the step of a cell (its first block's position); a cell
// index equal to the count gives the right edge of the last one.
double time_axis_x(const TimeAxis &axis, const SurfaceCells &cells, size_t cell);

// "#rrggbb" of a cell whose worst block is of the class; the cross drawn on
// a failed class's cells.
const char *surface_class_fill(int block_class);
const char *surface_failure_mark(int block_class);
constexpr const char *SURFACE_NOT_TESTED_FILL = "#ffffff";
constexpr const char *TIME_MEDIAN_COLOUR = "#000000";
constexpr const char *TIME_MAXIMUM_FILL = "#f4bcbc";

std::string surface_picture_svg(const DiskRecord &rec, const VerdictResult &verdict);
