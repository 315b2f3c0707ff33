// SPDX-License-Identifier: GPL-2.0-or-later
// The record's per-cell figures: how a range of any length is cut into
// cells, and each cell's worst class, failures, maximum and median against
// figures computed the slow way from every block time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "record/block_classes.h"
#include "record/surface_cells.h"
#include "record/disk_record.h"

namespace {

// Checks the layout of surface cells and the figures kept in them. The layout test calls
// surface_cells_prepare directly, while the figures test sends Block entries through a whole
// DiskRecord with recorded() and recomputes each cell from the same entries. Medians are held to a
// band above lower_median's answer, since the code under test may round up. The tests that fill
// cells by hand prepare the range first, add or mark blocks next, and read the figures after
// surface_cells_close.
struct Block {
    uint64_t us;
    int err;
};

// Block i of the list becomes disk block first_block + i. The range has to be set before
// record_start, because the cells are laid out from it, and record_finish has to come last,
// because the final cell's median is taken there.
std::unique_ptr<DiskRecord> recorded(uint64_t first_block, const std::vector<Block> &blocks)
{
    auto rec = std::make_unique<DiskRecord>();
    rec->test = "read";
    rec->first_block = first_block;
    rec->blocks_total = blocks.size();
    // The end is an offset on the disk, not a length: 10000 blocks from block 1000 end at 11000 *
    // block_bytes.
    rec->end_bytes = (first_block + blocks.size()) * rec->block_bytes;
    record_start(*rec);
    for (size_t i = 0; i < blocks.size(); ++i)
        record_block(*rec, first_block + i, blocks[i].us, blocks[i].err);
    record_finish(*rec, false);
    return rec;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the lower of the
// two middle values: 4 values give index 1. The list must not be empty, as size() - 1 is unsigned
// and would wrap.
uint64_t lower_median(std::vector<uint64_t> values)
{
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

TEST(SurfaceCells, AnyRangeLengthIsCutIntoAtMostTheCellLimitOfEqualRuns)
{
    const uint64_t lengths[] = {1, 2, 16, 4095, 4096, 4097, 8193, 33554432 /* 2 TiB */, uint64_t{1} << 40};
    for (const uint64_t blocks : lengths) {
        SurfaceCells cells;
        // The start of 7 is not zero, so a cell position that forgot to add the range's start
        // would show.
        surface_cells_prepare(cells, 7, blocks);
        const size_t count = surface_cells_count(cells);
        EXPECT_LE(count, SURFACE_CELLS_MAX) << blocks;
        EXPECT_LE(cells.cells.capacity(), SURFACE_CELLS_MAX) << blocks;
        if (blocks <= SURFACE_CELLS_MAX) {
            EXPECT_EQ(count, blocks) << "one cell per block";
        }
        // Each cell must start where the blocks counted so far end, which rules out gaps and
        // overlaps; the final sum then shows that the cells reach the end of the range and no
        // further.
        uint64_t covered = 0;
        for (size_t c = 0; c < count; ++c) {
            EXPECT_EQ(surface_cell_first_block(cells, c), 7 + covered) << blocks << " cell " << c;
            const uint64_t in_cell = surface_cell_blocks(cells, c);
            EXPECT_GE(in_cell, 1u) << blocks << " cell " << c;
            EXPECT_LE(in_cell, cells.blocks_per_cell);
            covered += in_cell;
        }
        EXPECT_EQ(covered, blocks);
    }
}

TEST(SurfaceCells, EachCellHoldsTheWorstClassFailuresMaximumAndMedianOfItsBlocks)
{
    // 10000 blocks from block 1000 on: cells of 3 blocks, the last of 1.
    std::mt19937_64 random(16);
    std::vector<Block> blocks(10000);
    for (Block &b : blocks) {
        const int kind = static_cast<int>(random() % 100);
        // Of 100 kinds, 90 give 100 to 2999 us, 9 give 3000 to 602999 us and 1 gives 900000 us.
        // The fixed seed makes the same blocks on every run.
        b.us = kind < 90 ? 100 + random() % 2900 : kind < 99 ? 3000 + random() % 600000 : 900000;
        b.err = random() % 500 == 0 ? 5 : 0;
    }
    // Block 9999 is 3333 * 3, so it is alone in the last cell, and its error and its 42 us must be
    // that cell's whole result.
    blocks[9999] = {42, 61};
    const auto rec = recorded(1000, blocks);
    const SurfaceCells &cells = rec->surface_cells;
    // The slow figures below step by 3, so a different layout has to stop the test here.
    ASSERT_EQ(cells.blocks_per_cell, 3u);
    ASSERT_EQ(surface_cells_count(cells), 3334u);

    for (size_t c = 0; c < surface_cells_count(cells); ++c) {
        const size_t first = c * 3, end = std::min<size_t>(first + 3, blocks.size());
        std::vector<uint64_t> times;
        // Starts below any class, so the first block's class is always taken; classes compare as
        // numbers, a higher one being worse.
        int worst = -1;
        uint64_t failed = 0;
        for (size_t i = first; i < end; ++i) {
            times.push_back(blocks[i].us);
            worst = std::max(worst, block_class_of(blocks[i].us, blocks[i].err));
            failed += blocks[i].err != 0;
        }
        const SurfaceCell &cell = cells.cells[c];
        ASSERT_EQ(cell.blocks_done, end - first) << c;
        ASSERT_EQ(cell.worst_class, worst) << c;
        ASSERT_EQ(cell.failed_blocks, failed) << c;
        ASSERT_EQ(cell.max_us, *std::max_element(times.begin(), times.end())) << c;
        const uint64_t median = lower_median(times);
        ASSERT_GE(cell.median_us, median) << c;
        // The median may lie up to an eighth too high, rounded up to a whole microsecond, but
        // never too low: for an exact 1000 us, 1000 to 1125 pass.
        ASSERT_LE(static_cast<double>(cell.median_us), std::ceil(median * 1.125)) << c;
    }
    EXPECT_EQ(cells.cells.back().worst_class, CLASS_ERROR);
    EXPECT_EQ(cells.cells.back().median_us, 42u) << "the last cell's median is taken at the end";
}

TEST(SurfaceCells, MediansOfManyBlocksStayWithinAnEighth)
{
    // One cell of 4096 blocks of a spread of times, from 0 us to minutes.
    std::mt19937_64 random(8);
    for (int trial = 0; trial < 20; ++trial) {
        CellTimes times;
        std::vector<uint64_t> values;
        // The spread grows fourfold with each trial: trial 0 draws 0 to 15 us, and trial 19 draws
        // values below 2^42 us.
        const uint64_t scale = uint64_t{1} << (trial * 2);
        for (int i = 0; i < 4096; ++i) {
            values.push_back(random() % (scale * 16));
            times.add(values.back());
        }
        const uint64_t exact = lower_median(values);
        EXPECT_GE(times.median(), exact) << trial;
        EXPECT_LE(static_cast<double>(times.median()), std::ceil(exact * 1.125)) << trial;
        times.clear();
        EXPECT_EQ(times.median(), 0u);
        times.add(exact);
        EXPECT_EQ(times.median(), exact) << "cleared, so only the new time counts";
    }
}

TEST(SurfaceCells, BlocksOutsideTheRangeOrOutOfOrderKeepTheCountsExact)
{
    SurfaceCells cells;
    surface_cells_prepare(cells, 100, 8);  // one block per cell
    // The range is blocks 100 to 107, so 99 and 108 are its nearest neighbours on either side.
    surface_cells_add(cells, 99, 5, CLASS_UNDER_3MS);
    surface_cells_add(cells, 108, 5, CLASS_UNDER_3MS);
    surface_cells_add(cells, 100, 1000, CLASS_UNDER_3MS);
    surface_cells_add(cells, 101, 2000, CLASS_UNDER_3MS);
    // The first cell again, as a second pass over the range would.
    surface_cells_add(cells, 100, 700000, CLASS_500MS_OR_MORE);
    // A faster block after a slow one must lower neither the maximum nor the worst class.
    surface_cells_add(cells, 100, 3000, CLASS_UNDER_10MS);
    surface_cells_close(cells);

    uint64_t blocks = 0;
    for (const SurfaceCell &cell : cells.cells)
        blocks += cell.blocks_done;
    EXPECT_EQ(blocks, 4u) << "blocks 99 and 108 are outside the range";
    const SurfaceCell &first = cells.cells[0];
    EXPECT_EQ(first.blocks_done, 3u);
    EXPECT_EQ(first.max_us, 700000u);
    EXPECT_EQ(first.worst_class, CLASS_500MS_OR_MORE);
    // The cell was left for block 101 and entered again, so the bounds admit a median from the
    // first visit alone, 1000, as well as one from all three times, 3000 plus an eighth. The slow
    // 700000 is ruled out.
    EXPECT_GE(first.median_us, 1000u);
    EXPECT_LE(first.median_us, 3000u * 9 / 8);
    EXPECT_EQ(cells.cells[1].median_us, 2000u);
}

TEST(SurfaceCells, AMismatchFoundLaterMarksItsCellFailed)
{
    SurfaceCells cells;
    surface_cells_prepare(cells, 0, 8192);  // two blocks per cell
    for (uint64_t b = 0; b < 8192; ++b)
        surface_cells_add(cells, b, 200, CLASS_UNDER_3MS);
    // Block 5 is in cell 5 / 2 = 2, which was filled long before. Marking adds a failure and
    // raises the class, but blocks_done stays 2 because the block was already counted.
    surface_cells_mark(cells, 5, CLASS_MISMATCH);
    surface_cells_mark(cells, 8192, CLASS_MISMATCH);  // outside: ignored
    surface_cells_close(cells);
    EXPECT_EQ(cells.cells[2].worst_class, CLASS_MISMATCH);
    EXPECT_EQ(cells.cells[2].failed_blocks, 1u);
    EXPECT_EQ(cells.cells[2].blocks_done, 2u);
    EXPECT_EQ(cells.cells[3].worst_class, CLASS_UNDER_3MS);
    EXPECT_EQ(cells.cells.back().failed_blocks, 0u);
}

TEST(SurfaceCells, ARecordNotStartedOrOfNoBlocksHasNoCells)
{
    DiskRecord rec;
    record_block(rec, 0, 100, 0);  // never started: nothing to lay out
    EXPECT_EQ(surface_cells_count(rec.surface_cells), 0u);
    const auto empty = recorded(0, {});
    EXPECT_EQ(surface_cells_count(empty->surface_cells), 0u);
}

}  // namespace
