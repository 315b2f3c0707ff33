// SPDX-License-Identifier: GPL-2.0-or-later
// The random pattern's CPU cost: making a 64 KiB block (the write's fill)
// and making it again while comparing a block read back (the read-back's
// check), on one thread. bytes_per_second is the rate; the CPU seconds per
// GiB are its inverse.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "dp_pattern.h"

namespace {

constexpr uint64_t BLOCK_BYTES = 65536;
constexpr uint64_t SEED = 0x5eed5eed5eed5eedULL;

void *aligned_block()
{
    void *buf = std::aligned_alloc(4096, BLOCK_BYTES);
    if (buf == nullptr)
        std::abort();
    return buf;
}

void Fill(benchmark::State &state)
{
    void *buf = aligned_block();
    uint64_t block = 0;
    for (auto _ : state) {
        dp_pattern_fill(buf, BLOCK_BYTES, SEED, block++);
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOCK_BYTES));
    std::free(buf);
}

// A block that reads back as written: every word is made and compared.
void Check(benchmark::State &state)
{
    void *buf = aligned_block();
    dp_pattern_fill(buf, BLOCK_BYTES, SEED, 7);
    for (auto _ : state) {
        uint64_t at = dp_pattern_first_difference(buf, BLOCK_BYTES, SEED, 7);
        benchmark::DoNotOptimize(at);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOCK_BYTES));
    std::free(buf);
}

}  // namespace

BENCHMARK(Fill)->MeasureProcessCPUTime();
BENCHMARK(Check)->MeasureProcessCPUTime();
BENCHMARK_MAIN();
