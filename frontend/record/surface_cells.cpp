// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/surface_cells.h"

#include <algorithm>

#include "record/block_classes.h"

namespace {

// Sorts block results into a fixed set of cells and keeps running figures for each. Preparing lays
// out the cells and must come first; adding then updates counts and maximum at once, while times
// gather in the one histogram of the open cell. A median is written only when its cell is left or
// at the final close, so until then it is stale.
bool failed_class(int block_class) { return block_class == CLASS_ERROR || block_class == CLASS_MISMATCH; }

// The cell of a block, or SIZE_MAX when the block is outside the range.
size_t cell_of(const SurfaceCells &cells, uint64_t block)
{
    // Testing the lower bound first keeps the unsigned subtraction from wrapping, and comparing
    // the difference avoids a sum that could overflow.
    if (block < cells.first_block || block - cells.first_block >= cells.blocks_total)
        return SIZE_MAX;
    return static_cast<size_t>((block - cells.first_block) / cells.blocks_per_cell);
}

void close_open_cell(SurfaceCells &cells)
{
    if (cells.open_cell == SIZE_MAX)
        return;
    cells.cells[cells.open_cell].median_us = cells.open_times.median();
    cells.open_times.clear();
    cells.open_cell = SIZE_MAX;
}

// Makes `cell` the open one. A cell met again (blocks out of disk order)
// starts from its median taken once per block done: its new median is then
// an estimate, its maximum and counts stay exact.
void open_cell(SurfaceCells &cells, size_t cell)
{
    close_open_cell(cells);
    cells.open_cell = cell;
    const SurfaceCell &figures = cells.cells[cell];
    // The histogram was just cleared, so 100 earlier blocks with median 800 come back as 100 times
    // of 800.
    if (figures.blocks_done != 0)
        cells.open_times.add(figures.median_us, figures.blocks_done);
}

}  // namespace

void surface_cells_prepare(SurfaceCells &cells, uint64_t first_block, uint64_t blocks_total)
{
    cells.first_block = first_block;
    cells.blocks_total = blocks_total;
    // Rounded up: 4097 blocks give 2 per cell and 2049 cells, the last with one block. An empty
    // range gets no cells, and the minimum of 1 keeps the divisions valid.
    cells.blocks_per_cell = std::max<uint64_t>(1, (blocks_total + SURFACE_CELLS_MAX - 1) / SURFACE_CELLS_MAX);
    const uint64_t count = (blocks_total + cells.blocks_per_cell - 1) / cells.blocks_per_cell;
    cells.cells.assign(static_cast<size_t>(count), SurfaceCell{});
    cells.cells.shrink_to_fit();
    cells.open_cell = SIZE_MAX;
    cells.open_times.clear();
}

void surface_cells_add(SurfaceCells &cells, uint64_t block, uint64_t us, int block_class)
{
    const size_t cell = cell_of(cells, block);
    if (cell == SIZE_MAX)
        return;
    if (cell != cells.open_cell)
        open_cell(cells, cell);
    cells.open_times.add(us);
    SurfaceCell &figures = cells.cells[cell];
    figures.blocks_done += 1;
    figures.max_us = std::max(figures.max_us, us);
    // Classes compare as numbers, so a worse class needs a larger value.
    figures.worst_class = std::max(figures.worst_class, block_class);
    if (failed_class(block_class))
        figures.failed_blocks += 1;
}

// Leaves blocks_done and the histogram alone, so it also works on a closed cell; marking a block
// twice counts it twice.
void surface_cells_mark(SurfaceCells &cells, uint64_t block, int block_class)
{
    const size_t cell = cell_of(cells, block);
    if (cell == SIZE_MAX)
        return;
    SurfaceCell &figures = cells.cells[cell];
    if (failed_class(block_class))
        figures.failed_blocks += 1;
    figures.worst_class = std::max(figures.worst_class, block_class);
}

void surface_cells_close(SurfaceCells &cells) { close_open_cell(cells); }

size_t surface_cells_count(const SurfaceCells &cells) { return cells.cells.size(); }

uint64_t surface_cell_first_block(const SurfaceCells &cells, size_t cell)
{
    return cells.first_block + static_cast<uint64_t>(cell) * cells.blocks_per_cell;
}

uint64_t surface_cell_blocks(const SurfaceCells &cells, size_t cell)
{
    const uint64_t start = static_cast<uint64_t>(cell) * cells.blocks_per_cell;
    // Without this an index past the end would wrap the subtraction below.
    if (start >= cells.blocks_total)
        return 0;
    return std::min(cells.blocks_per_cell, cells.blocks_total - start);
}
