// SPDX-License-Identifier: GPL-2.0-or-later
// The test screen: the block map, the legend and the counters per glyph
// class, speed, time left, current and last sector, the summary and the
// two-line message area.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "curses_api.h"
#include "record/block_classes.h"
#include "overview_panel.h"
#include "report_ring.h"

// The glyph of one class of the map.
struct vis_t {
    int vis;    // Unicode code point
    int attrs;  // non-zero: bold
    int color;  // colour pair
};

// The map's classes are the record's (record/block_classes.h), whose table
// of time limits the map reads: the timed ones, the one beyond them, errors.
enum {
    TIME_CLASSES = CLASS_500MS_OR_MORE,
    BUCKET_EXCEED = CLASS_500MS_OR_MORE,  // slower than the last time class
    BUCKET_ERROR = CLASS_ERROR,           // failed blocks
    BUCKETS = CLASS_ERROR + 1,
};

extern const vis_t bs_vis[TIME_CLASSES];
extern const vis_t exceed_vis;
extern const vis_t error_vis;

// The smallest screen the test screen's windows fit in.
constexpr int TEST_SCREEN_MIN_COLS = 61;
constexpr int TEST_SCREEN_MIN_LINES = 21;
// The classes of the latest blocks drawn, kept so that the map can be drawn
// again at another size: more cells than any terminal's map has.
constexpr uint64_t MAP_HISTORY_CELLS = 1 << 16;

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
    pthread_t render_thread;
    std::atomic<int> order_hangup;
    // What the screen shows besides the counters, kept to draw it again
    // after a resize. Changed under the screen lock.
    int layout_lines, layout_cols;  // the size the windows were made for
    bool laid_out;                  // false: the terminal is too small for them
    std::string end_lba_text;
    const char *summary_title;  // "Read test of drive"...
    std::string device_line;    // the device path and its model, escaped and cut
    const char *outcome;        // "Completed."... once the run is over
    // In place of the time left once the run is over: "done", "stopped";
    // null while it runs.
    const char *eta_outcome = nullptr;
    std::string log_tail;       // the latest messages of the message area
    // Set before the windows are made, by an option: the lines under the
    // map for the phase, the depth and a wait (0: none), and the overview
    // panel beside it. Both off: the default test screen.
    int info_lines = 0;
    bool overview = false;
    WindowPtr info;
    WindowPtr overview_panel;
    std::vector<std::string> info_text;  // one per info line, cut to its width when drawn
    OverviewCells overview_cells;
    // A resumed test: the blocks its earlier runs did, from the range's
    // start (the sector shown and the estimates count from there). Set
    // before the worker starts.
    uint64_t blocks_before = 0;
    uint64_t map_cells;         // blocks drawn so far
    uint8_t map_history[MAP_HISTORY_CELLS];  // class of block i in slot i % MAP_HISTORY_CELLS
    struct blk_report_ring blk_report_ring;
};

// The index in bucket_counts of a block that took access_time microseconds:
// its class in the record's table, a time class or BUCKET_EXCEED.
int time_class(uint64_t access_time);
vis_t choose_vis(uint64_t access_time);
void print_vis(WINDOW *win, vis_t v);
void show_legend(WINDOW *win);

bool surface_screen_fits(void);
// The glyph of a class (a bucket_counts index).
vis_t class_vis(int bucket);
// A new test screen with its windows created, the legend drawn and the ring
// prepared; null when the record cannot be allocated or a window cannot be
// created (a screen smaller than TEST_SCREEN_MIN_COLS x TEST_SCREEN_MIN_LINES).
// With info_lines or overview, those windows too.
rwtest_render_priv *rwtest_render_priv_prepare(void);
rwtest_render_priv *rwtest_render_priv_prepare_with(int info_lines, bool overview);
// Deletes the windows and the record and clears the screen body. The render
// thread must have been joined.
void rwtest_render_priv_destroy(rwtest_render_priv *rp);

// Redraws counters, speed, time left and current sector; the windows are
// only staged for the next physical screen update. Under the screen lock.
void render_update_stats(rwtest_render_priv *rp);

// Draws the summary: the title, the device line, the hint, and the outcome
// with the prompt once there is one. Stages it.
void surface_screen_draw_summary(rwtest_render_priv *rp);
// Appends a message (with its newline) to the message area. Stages it.
void surface_screen_log(rwtest_render_priv *rp, const char *text);
// Draws one more block of class `bucket` on the map and keeps it for a
// redraw. Stages the map.
void surface_screen_draw_block(rwtest_render_priv *rp, int bucket);
// Makes the windows again for the screen's present size and draws all the
// test screen shows; on a screen too small for it, says so instead. Updates
// the physical screen. Under the screen lock.
void surface_screen_relayout(rwtest_render_priv *rp);
// The info lines and the overview panel as rp holds them. Stage them.
// Under the screen lock.
void surface_screen_draw_info(rwtest_render_priv *rp);
void surface_screen_draw_overview(rwtest_render_priv *rp);
// After a resize: lays the test screen out again when the size changed.
void surface_screen_follow_resize(rwtest_render_priv *rp);
