// SPDX-License-Identifier: GPL-2.0-or-later
// The plots of a disk's page, drawn by vardo as SVG documents of a fixed
// size (a laptop screen's width; the page scales them down to print):
// the rate along the disk, the block-time histogram over the time
// classes, and the drive's temperature during the test.
#pragma once

#include <string>
#include <vector>

#include "record/disk_record.h"
#include "writers/report_details.h"

constexpr int PLOT_WIDTH_PX = 1280;
constexpr int RATE_PLOT_HEIGHT_PX = 280;
constexpr int HISTOGRAM_PLOT_HEIGHT_PX = 300;
constexpr int TEMPERATURE_PLOT_HEIGHT_PX = 240;

// MB/s (10^6 bytes per second) of each cell of the surface, from its
// blocks' median time, over the position on the disk: a slow zone shows
// as a dip, a cell with failed blocks as a mark under the axis. Cells
// without blocks done are left out.
std::string rate_along_disk_svg(const DiskRecord &rec);
// The test's block times (its own pass's, or with read_back the
// read-back's after a zero-fill): blocks per bucket (a log scale of counts)
// over a log scale of time, each bar in its time class's colour, the
// classes' bounds marked, and for the pass their counts in the legend.
std::string latency_histogram_svg(const DiskRecord &rec, bool read_back = false);
// Degrees Celsius over the hours of the test, the drive's warning and
// critical limits marked where the report has them; "" without a series.
std::string temperature_svg(const ReportDetails &details);

// A cell's rate: bytes of a whole block over its median time; 0 when it
// has none.
double cell_rate_mb_per_s(const DiskRecord &rec, const SurfaceCell &cell);
