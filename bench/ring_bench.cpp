// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-bench-ring: the block report ring of vardo-curses.
//
// Producer: what one report costs the worker; the ring's write alone, the
// same while a consumer thread drains the ring (the slots' cache lines then
// travel between two cores), and the whole progress callback of the
// full-screen tests (estimates, ring, and its yield every 20 blocks).
//
// Consumer: how fast the render thread's own loop drains a full ring while
// drawing every report into an off-screen curses screen (newterm on a
// file), for a 100x30 and a 200x60 screen; the counter bytes_per_report is
// what curses wrote to the terminal per report.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "curses_api.h"
#include "progress.h"
#include "render_thread.h"
#include "report_ring.h"
#include "shell.h"
#include "surface_screen.h"

namespace {

struct RingDeleter {
    void operator()(blk_report_ring *r) const { delete r; }
};

std::unique_ptr<blk_report_ring, RingDeleter> prepared_ring()
{
    std::unique_ptr<blk_report_ring, RingDeleter> ring(new blk_report_ring());
    blk_rep_prepare(ring.get());
    return ring;
}

void BM_ProducerReport(benchmark::State &state)
{
    auto ring = prepared_ring();
    uint32_t t = 0;
    for (auto _ : state) {
        blk_rep_write(ring.get(), 0, ++t);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProducerReport);

void BM_ProducerReportSpinningConsumer(benchmark::State &state)
{
    auto ring = prepared_ring();
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        blk_report_copy rec;
        while (!stop.load(std::memory_order_relaxed))
            if (!blk_rep_pop(ring.get(), &rec))
                blk_rep_skip_lapped(ring.get(), 0);
    });
    uint32_t t = 0;
    for (auto _ : state) {
        blk_rep_write(ring.get(), 0, ++t);
        benchmark::ClobberMemory();
    }
    stop.store(true, std::memory_order_relaxed);
    consumer.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProducerReportSpinningConsumer)->UseRealTime();

timespec fixed_clock() { return timespec{100, 0}; }

void BM_ProducerCallback(benchmark::State &state)
{
    auto rp = std::make_unique<rwtest_render_priv>();
    blk_rep_prepare(&rp->blk_report_ring);
    char name[] = "sdv";
    char path[] = "/dev/sdv";
    DP_Dev dev{};
    dev.dev_fs_name = name;
    dev.dev_path = path;
    dev.capacity = uint64_t{1} << 40;
    DP_ActionCtx ctx{};
    ctx.dev = &dev;
    ctx.blk_size = 65536;
    for (auto _ : state) {
        ctx.performs_executed += 1;
        ctx.blk_index = ctx.performs_executed;
        ctx.blk_access_time = 20;
        readtest_cb_with_clock(&ctx, rp.get(), fixed_clock);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProducerCallback);

// A curses screen of cols x lines writing to an unlinked temporary file, so
// that what it writes can be counted.
class OffScreen {
public:
    OffScreen(int cols, int lines)
    {
        std::setlocale(LC_ALL, "C.UTF-8");
        setenv("COLUMNS", std::to_string(cols).c_str(), 1);
        setenv("LINES", std::to_string(lines).c_str(), 1);
        out_ = std::tmpfile();
        in_ = std::fopen("/dev/null", "r");
        if (out_ != nullptr && in_ != nullptr)
            screen_ = newterm("screen", out_, in_);
        if (screen_ != nullptr) {
            set_term(screen_);
            start_color();
            init_my_colors();
        }
    }
    ~OffScreen()
    {
        if (screen_ != nullptr) {
            endwin();
            delscreen(screen_);
        }
        if (out_ != nullptr)
            std::fclose(out_);
        if (in_ != nullptr)
            std::fclose(in_);
    }
    OffScreen(const OffScreen &) = delete;
    OffScreen &operator=(const OffScreen &) = delete;

    bool ok() const { return screen_ != nullptr; }
    long bytes_written()
    {
        std::fflush(out_);
        struct stat st{};
        fstat(fileno(out_), &st);
        return static_cast<long>(st.st_size);
    }

private:
    FILE *out_ = nullptr;
    FILE *in_ = nullptr;
    SCREEN *screen_ = nullptr;
};

// The reports of blocks 0 .. count-1 as the worker leaves them, taking
// between 1 and 4000 µs so that the first two glyph classes alternate.
void produce(blk_report_ring *ring, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        blk_rep_write(ring, 0, static_cast<uint32_t>(i * 7919 % 4000 + 1));
}

uint64_t counted(const rwtest_render_priv *rp)
{
    uint64_t n = 0;
    for (uint64_t c : rp->bucket_counts)
        n += c;
    return n;
}

// Arguments: columns, lines; whether the standard screen was refreshed
// before the test screen was made; whether the map scrolls.
//
// vardo-curses reaches its test screen through the dialog library's menus,
// which leave the standard screen refreshed (1). On a standard screen with
// changes never sent (0), staging a derived window first copies the
// parent's touched lines down into it, so each glyph staged costs a copy of
// the whole map.
//
// scrolls 1: a full ring, so the map scrolls a line every map width of
// reports; a map narrower than the screen cannot use the terminal's
// scrolling region, so each scroll redraws the whole map. scrolls 0: only as
// many reports as the map holds, drawn the same way without a scroll.
void BM_ConsumerDraw(benchmark::State &state)
{
    const int cols = static_cast<int>(state.range(0));
    const int lines = static_cast<int>(state.range(1));
    OffScreen screen(cols, lines);
    if (!screen.ok()) {
        state.SkipWithError("newterm failed");
        return;
    }
    if (state.range(2) != 0) {
        wnoutrefresh(stdscr);
        doupdate();
    }
    rwtest_render_priv *rp = rwtest_render_priv_prepare();
    if (rp == nullptr) {
        state.SkipWithError("the test screen does not fit");
        return;
    }
    // A full ring but one slot: the render thread never sees itself lapped.
    const uint64_t map_cells = static_cast<uint64_t>(getmaxy(rp->vis.get())) *
                               static_cast<uint64_t>(getmaxx(rp->vis.get()));
    // The last cell would scroll the map once the cursor moves past it.
    const uint64_t reports = state.range(3) != 0 ? BLK_RING_SLOTS - 1 : map_cells - 1;
    long bytes = 0;
    uint64_t drawn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        werase(rp->vis.get());
        blk_rep_prepare(&rp->blk_report_ring);
        produce(&rp->blk_report_ring, reports);
        rp->order_hangup.store(1, std::memory_order_relaxed);
        const uint64_t before = counted(rp);
        const long written = screen.bytes_written();
        state.ResumeTiming();
        // The render thread's own loop, here on this thread: with the stop
        // already ordered it drains the ring 20 reports per screen update.
        render_thread_main(rp);
        state.PauseTiming();
        drawn += counted(rp) - before;
        bytes += screen.bytes_written() - written;
        state.ResumeTiming();
    }
    if (drawn != reports * state.iterations())
        state.SkipWithError("not every report was drawn");
    state.counters["reports_per_second"] =
        benchmark::Counter(static_cast<double>(drawn), benchmark::Counter::kIsRate);
    state.counters["bytes_per_report"] =
        static_cast<double>(bytes) / static_cast<double>(drawn ? drawn : 1);
    rwtest_render_priv_destroy(rp);
}
BENCHMARK(BM_ConsumerDraw)
    ->ArgNames({"cols", "lines", "refreshed", "scrolls"})
    ->Args({100, 30, 1, 1})
    ->Args({200, 60, 1, 1})
    ->Args({100, 30, 1, 0})
    ->Args({200, 60, 1, 0})
    ->Args({100, 30, 0, 1})
    ->Args({200, 60, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
