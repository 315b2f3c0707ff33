// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-bench-cells: what the surface picture's per-cell figures cost the
// worker per block, and the test record's memory for a 16-block disk, a
// 2 TiB disk read over 64 blocks, and a 2 TiB disk read whole.
//
// Memory: heap_bytes is the heap in use after the record was made and every
// block of its range recorded, less the heap in use before (glibc's
// mallinfo2), so it holds the record, its cells and everything they grew.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>

#include "record/block_classes.h"
#include "record/surface_cells.h"
#include "record/disk_record.h"

namespace {

constexpr uint64_t BLOCK_BYTES = 65536;
constexpr uint64_t TWO_TIB_BLOCKS = (uint64_t{2} << 40) / BLOCK_BYTES;

// A block time that changes from block to block, as a disk's do.
uint64_t time_of(uint64_t block) { return 300 + (block * 2654435761u) % 1700; }

std::unique_ptr<DiskRecord> started(uint64_t first_block, uint64_t blocks)
{
    auto rec = std::make_unique<DiskRecord>();
    rec->test = "read";
    rec->first_block = first_block;
    rec->blocks_total = blocks;
    rec->end_bytes = (first_block + blocks) * BLOCK_BYTES;
    record_start(*rec);
    return rec;
}

// record_block(), cells and all, over a range of state.range(0) blocks.
void BM_RecordBlock(benchmark::State &state)
{
    const uint64_t blocks = static_cast<uint64_t>(state.range(0));
    auto rec = started(0, blocks);
    uint64_t block = 0;
    for (auto _ : state) {
        record_block(*rec, block, time_of(block), 0);
        if (++block == blocks) {
            state.PauseTiming();
            rec = started(0, blocks);
            block = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordBlock)->Arg(1 << 20)->Arg(TWO_TIB_BLOCKS);

// The cells' share of it alone.
void BM_SurfaceCellsAdd(benchmark::State &state)
{
    const uint64_t blocks = static_cast<uint64_t>(state.range(0));
    SurfaceCells cells;
    surface_cells_prepare(cells, 0, blocks);
    uint64_t block = 0;
    for (auto _ : state) {
        const uint64_t us = time_of(block);
        surface_cells_add(cells, block, us, block_class_of(us, 0));
        benchmark::ClobberMemory();
        if (++block == blocks)
            block = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SurfaceCellsAdd)->Arg(16)->Arg(1 << 20)->Arg(TWO_TIB_BLOCKS);

// The heap a record holds once its whole range is recorded.
void BM_RecordMemory(benchmark::State &state)
{
    const uint64_t first_block = static_cast<uint64_t>(state.range(0));
    const uint64_t blocks = static_cast<uint64_t>(state.range(1));
    for (auto _ : state) {
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        auto rec = started(first_block, blocks);
        for (uint64_t b = first_block; b < first_block + blocks; ++b)
            record_block(*rec, b, time_of(b), b % 100003 == 7 ? 5 : 0);
        record_finish(*rec, false);
        const size_t after = mallinfo2().uordblks;
        state.counters["heap_bytes"] = static_cast<double>(after - before);
        state.counters["cells"] = static_cast<double>(surface_cells_count(rec->surface_cells));
        state.counters["blocks"] = static_cast<double>(blocks);
    }
}
BENCHMARK(BM_RecordMemory)
    ->ArgNames({"first_block", "blocks"})
    ->Args({0, 16})                                   // a 16-block disk
    ->Args({TWO_TIB_BLOCKS - 64, 64})                 // a 2 TiB disk over 64 blocks
    ->Args({0, TWO_TIB_BLOCKS})                       // a 2 TiB disk, all of it
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
