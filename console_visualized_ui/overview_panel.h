// SPDX-License-Identifier: GPL-2.0-or-later
// --overview: the whole tested range at a glance, beside the map of the
// latest blocks. The record's surface cells (record/surface_cells.h, the
// cells of the report and of its picture) are laid out on the panel's
// character cells in disk order, row by row; where the panel has fewer
// character cells than the record has cells, each shows a run of them.
// A character cell shows the worst class of its cells (the slowest, or a
// failed block) with the map's glyph, a cell with no block done yet a dot,
// and the cell the test is in now a '>'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "curses_api.h"

// The record's cells as the panel draws them: each cell's worst class
// (a BlockClass, -1 while none of its blocks is done) and the cell in
// progress (SIZE_MAX: none).
struct OverviewCells {
    std::vector<int8_t> worst;
    size_t current = SIZE_MAX;
    uint64_t blocks_per_cell = 1;
};

// What one character cell of the panel shows.
struct OverviewChar {
    int worst = -1;        // the worst class of its cells, -1: none done
    bool current = false;  // the cell in progress is one of them
};

// The record's cells over `chars` character cells: cell i goes to
// character i / per_char, per_char = ceil(cells / chars) (at least 1).
// Empty when chars is 0.
std::vector<OverviewChar> overview_chars(const OverviewCells &cells, size_t chars);
// How many of the record's cells one character shows, as overview_chars lays them out.
size_t overview_cells_per_char(size_t cells, size_t chars);

// Draws the panel into win: a title row, then the character cells.
// Stages it.
void overview_draw(WINDOW *win, const OverviewCells &cells);
