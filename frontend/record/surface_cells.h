// SPDX-License-Identifier: GPL-2.0-or-later
// The tested range as a bounded number of cells, for the surface picture:
// each cell is a run of consecutive blocks with the worst class, the number
// of failed blocks and the median and maximum block time of its blocks. A
// 16-block disk has 16 cells of one block, a 2 TiB one 4096 cells of 8192
// blocks: the memory does not follow the disk's size.
//
// Threads: filled by the worker through record_block(); after the join the
// cells belong to the caller, as the rest of the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/log_histogram.h"

constexpr size_t SURFACE_CELLS_MAX = 4096;

struct SurfaceCell {
    uint64_t blocks_done = 0;
    uint64_t failed_blocks = 0;  // blocks of class error or mismatch
    uint64_t median_us = 0;      // of the blocks done; filled when the cell is left
    uint64_t max_us = 0;
    int worst_class = -1;  // a BlockClass; -1 while no block of the cell is done
};

// Block times of one cell: 8 buckets per power of two, so that a median is
// off by at most 1/8 of itself.
using CellTimes = LogLinearHistogram<3>;

struct SurfaceCells {
    uint64_t first_block = 0;  // the range's first block
    uint64_t blocks_total = 0;
    uint64_t blocks_per_cell = 1;  // the last cell may hold fewer
    std::vector<SurfaceCell> cells;

    // The cell whose blocks are coming in now: the worker walks the range in
    // disk order, so only one cell's times need a histogram.
    size_t open_cell = SIZE_MAX;
    CellTimes open_times;
};

// Lays the range [first_block, first_block + blocks_total) out in at most
// SURFACE_CELLS_MAX cells of equal length, all empty.
void surface_cells_prepare(SurfaceCells &cells, uint64_t first_block, uint64_t blocks_total);
// A block done, on the worker. Blocks outside the range are not counted.
void surface_cells_add(SurfaceCells &cells, uint64_t block, uint64_t us, int block_class);
// A block found bad after its timed step (a verify pass's mismatch): raises
// its cell's worst class and counts it as failed; its time is already in.
void surface_cells_mark(SurfaceCells &cells, uint64_t block, int block_class);
// The open cell's median, once the last block is done.
void surface_cells_close(SurfaceCells &cells);

size_t surface_cells_count(const SurfaceCells &cells);
uint64_t surface_cell_first_block(const SurfaceCells &cells, size_t cell);
uint64_t surface_cell_blocks(const SurfaceCells &cells, size_t cell);  // in the range
