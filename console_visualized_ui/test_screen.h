// The test screen: the block map, the legend and the counters per glyph
// class, speed, time left, current and last sector, the summary and the
// two-line message area.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "curses_api.h"
#include "report_ring.h"

struct TestRecord;

// One glyph class: blocks faster than access_time microseconds.
struct vis_t {
    uint64_t access_time;  // exclusive upper bound; unused beyond the table
    int vis;               // Unicode code point
    int attrs;             // non-zero: bold
    int color;             // colour pair
};

enum {
    TIME_CLASSES = 5,
    BUCKET_EXCEED = 5,  // slower than the last time class
    BUCKET_ERROR = 6,   // failed blocks
    BUCKETS = 7,
};

extern const vis_t bs_vis[TIME_CLASSES];
extern const vis_t exceed_vis;
extern const vis_t error_vis;

// The smallest screen the test screen's windows fit in.
constexpr int TEST_SCREEN_MIN_COLS = 61;
constexpr int TEST_SCREEN_MIN_LINES = 21;

struct rwtest_render_priv {
    WindowPtr legend;
    WindowPtr vis;
    WindowPtr access_time_stats;
    WindowPtr avg_speed;
    WindowPtr eta;
    WindowPtr summary;
    WindowPtr w_end_lba;
    WindowPtr w_cur_lba;
    WindowPtr w_log;
    timespec start_time;  // end of the first block; the worker's own
    uint64_t bucket_counts[BUCKETS];  // the render thread's own
    // Written by the worker, shown by the render thread.
    std::atomic<uint64_t> avg_processing_speed;  // bytes per second
    std::atomic<uint64_t> eta_time;              // seconds
    std::atomic<uint64_t> cur_lba;               // 512-byte sectors done
    // The worker's while the test runs; null when no report is kept.
    TestRecord *record = nullptr;
    pthread_t render_thread;
    std::atomic<int> order_hangup;
    struct blk_report_ring blk_report_ring;
};

// The index in bucket_counts of a block that took access_time microseconds:
// the first time class it is faster than, or BUCKET_EXCEED.
int time_class(uint64_t access_time);
vis_t choose_vis(uint64_t access_time);
void print_vis(WINDOW *win, vis_t v);
void show_legend(WINDOW *win);

bool test_screen_fits(void);
// A new test screen with its windows created, the legend drawn and the ring
// prepared; null when the record cannot be allocated or a window cannot be
// created (a screen smaller than TEST_SCREEN_MIN_COLS x TEST_SCREEN_MIN_LINES).
rwtest_render_priv *rwtest_render_priv_prepare(void);
// Deletes the windows and the record and clears the screen body. The render
// thread must have been joined.
void rwtest_render_priv_destroy(rwtest_render_priv *rp);

// Redraws counters, speed, time left and current sector; the windows are
// only staged for the next physical screen update. Under the screen lock.
void render_update_stats(rwtest_render_priv *rp);
