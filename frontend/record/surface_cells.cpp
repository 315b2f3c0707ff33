// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/surface_cells.h"

#include <algorithm>
#include <bit>

#include "record/block_classes.h"

namespace {

bool failed_class(int block_class) { return block_class == CLASS_ERROR || block_class == CLASS_MISMATCH; }

// The cell of a block, or SIZE_MAX when the block is outside the range.
size_t cell_of(const SurfaceCells &cells, uint64_t block)
{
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
    if (figures.blocks_done != 0)
        cells.open_times.add(figures.median_us, figures.blocks_done);
}

}  // namespace

int CellTimes::bucket_of(uint64_t us)
{
    if (us < 16)
        return static_cast<int>(us);
    const int exponent = 63 - std::countl_zero(us);  // 4..63
    const int sub = static_cast<int>((us >> (exponent - 3)) & 7);
    return 16 + (exponent - 4) * 8 + sub;
}

uint64_t CellTimes::bucket_upper(int bucket)
{
    if (bucket < 16)
        return static_cast<uint64_t>(bucket);
    const int exponent = (bucket - 16) / 8 + 4;
    const uint64_t sub = static_cast<uint64_t>((bucket - 16) % 8);
    const uint64_t width = uint64_t{1} << (exponent - 3);
    return (uint64_t{8} + sub) * width + (width - 1);
}

void CellTimes::add(uint64_t us, uint64_t blocks)
{
    const int bucket = bucket_of(us);
    buckets_[bucket] += blocks;
    count_ += blocks;
    max_us_ = std::max(max_us_, us);
    lowest_ = std::min(lowest_, bucket);
    highest_ = std::max(highest_, bucket);
}

uint64_t CellTimes::median() const
{
    if (count_ == 0)
        return 0;
    const uint64_t rank = (count_ + 1) / 2;  // 1-based, the lower median
    uint64_t seen = 0;
    for (int b = lowest_; b <= highest_; ++b) {
        seen += buckets_[b];
        if (seen >= rank)
            return std::min(bucket_upper(b), max_us_);
    }
    return max_us_;
}

void CellTimes::clear()
{
    if (highest_ >= lowest_)
        std::fill(buckets_.begin() + lowest_, buckets_.begin() + highest_ + 1, 0);
    count_ = 0;
    max_us_ = 0;
    lowest_ = BUCKETS;
    highest_ = -1;
}

void surface_cells_prepare(SurfaceCells &cells, uint64_t first_block, uint64_t blocks_total)
{
    cells.first_block = first_block;
    cells.blocks_total = blocks_total;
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
    figures.worst_class = std::max(figures.worst_class, block_class);
    if (failed_class(block_class))
        figures.failed_blocks += 1;
}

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
    if (start >= cells.blocks_total)
        return 0;
    return std::min(cells.blocks_per_cell, cells.blocks_total - start);
}
