// SPDX-License-Identifier: GPL-2.0-or-later
#include "surface_screen.h"

#include <new>

#include "commaprint.h"
#include "locale_choice.h"
#include "log_sink.h"
#include "shell.h"
#include "status_line.h"
#include "terminal.h"

// One glyph for each time class of the record's table, in its order.
const vis_t bs_vis[TIME_CLASSES] = {
    {0x2591, 0, PAIR_FAST_GLYPH},    // light shade
    {0x2593, 0, PAIR_FAST_GLYPH},    // dark shade
    {0x2588, 0, PAIR_FAST_GLYPH},    // full block
    {0x2588, 0, PAIR_MEDIUM_GLYPH},  // full block
    {0x2588, 0, PAIR_SLOW_GLYPH},    // full block
};
// The glyph and colour are those of the slowest class; the non-zero second field makes print_vis
// draw it bold, and that alone tells the two apart.
const vis_t exceed_vis = {0x2588, 1, PAIR_SLOW_GLYPH};
const vis_t error_vis = {'x', 1, PAIR_SLOW_GLYPH};

namespace {

// The message area keeps its latest lines for a redraw; it shows two.
constexpr size_t LOG_TAIL_BYTES = 1024;

// Where no UTF-8 locale is to be had, the shades and the block become
// ASCII characters that keep the three fast classes apart.
int ascii_glyph(int code_point)
{
    switch (code_point) {
    case 0x2591:  // light shade
        return '.';
    case 0x2593:  // dark shade
        return 'o';
    case 0x2588:  // full block
        return '#';
    // Other characters, such as the error glyph's 'x', pass through unchanged.
    default:
        return code_point;
    }
}

// Positions are relative to the standard screen, whose cells the window shares. A terminal too
// small for the layout gives a negative size or position, which ends here as false.
bool create_window(WindowPtr &win, int lines, int cols, int top, int left)
{
    // derwin would take a size of 0 as "up to the edge".
    if (lines <= 0 || cols <= 0 || top < 0 || left < 0)
        return false;
    win.reset(derwin(stdscr, lines, cols, top, left));
    return win != nullptr;
}

// Works on a partly built set too, since resetting an empty pointer does nothing. It leaves
// laid_out alone, so a caller that keeps rp must set that itself.
void delete_windows(rwtest_render_priv *rp)
{
    rp->legend.reset();
    rp->access_time_stats.reset();
    rp->vis.reset();
    rp->avg_speed.reset();
    rp->eta.reset();
    rp->summary.reset();
    rp->w_end_lba.reset();
    rp->w_cur_lba.reset();
    rp->w_log.reset();
    rp->info.reset();
    rp->overview_panel.reset();
}

// On false the windows made so far stay in rp, and the caller has to delete them. The fixed rows
// are two above the map, two of messages and the status line: 24 lines without info lines give a
// map of 19 rows, 2 to 20, with the messages on 21 and 22.
bool create_windows(rwtest_render_priv *rp)
{
    if (!create_window(rp->legend, 7, 10, 4, COLS - 20) ||
        !create_window(rp->access_time_stats, 7, 10, 4, COLS - 10))
        return false;
    show_legend(rp->legend.get());

    // Options take the map's last lines for their own, and its right half
    // for the overview panel, one blank column between them.
    const int map_lines = LINES - 5 - rp->info_lines;
    // With 80 columns the share is (80 - 21) / 2 = 29: the map gets columns 0 to 29, column 30
    // stays blank and the panel takes 31 to 58.
    const int overview_cols = rp->overview ? (COLS - 21) / 2 : 0;
    if (!create_window(rp->vis, map_lines, COLS - 21 - overview_cols, 2, 0))
        return false;
    scrollok(rp->vis.get(), TRUE);
    wrefresh(rp->vis.get());

    if (!create_window(rp->avg_speed, 1, 20, 2, COLS - 20) ||
        !create_window(rp->eta, 1, 20, 1, COLS - 20) ||
        !create_window(rp->summary, 10, 20, 11, COLS - 20) ||
        !create_window(rp->w_end_lba, 1, 20, 1, COLS - 41) ||
        !create_window(rp->w_cur_lba, 1, 20, 1, COLS - 61) ||
        !create_window(rp->w_log, 2, COLS, LINES - 3, 0))
        return false;
    scrollok(rp->w_log.get(), TRUE);
    if (rp->info_lines > 0 && !create_window(rp->info, rp->info_lines, COLS - 21, 2 + map_lines, 0))
        return false;
    if (rp->overview &&
        !create_window(rp->overview_panel, map_lines, overview_cols - 1, 2, COLS - 21 - overview_cols + 1))
        return false;
    return true;
}

// The rows follow the bucket order of the legend, which starts on the same screen line, so each
// count stands beside its glyph.
void print_counters(WINDOW *win, const uint64_t counts[BUCKETS])
{
    werase(win);
    for (int i = 0; i < BUCKETS; ++i)
        wprintw(win, "%llu\n", static_cast<unsigned long long>(counts[i]));
    wnoutrefresh(win);
}

}  // namespace

int time_class(uint64_t access_time) { return block_class_of(access_time, 0); }

// Goes by time alone and so cannot yield the error glyph; class_vis is the way to that one.
vis_t choose_vis(uint64_t access_time)
{
    const int i = time_class(access_time);
    return i < TIME_CLASSES ? bs_vis[i] : exceed_vis;
}

// Attributes and colour stay set on the window afterwards, which is why bold is switched off
// explicitly here and why show_legend resets them before each label. The glyph is only written to
// the window; the caller refreshes it.
void print_vis(WINDOW *win, vis_t v)
{
    if (v.attrs != 0)
        wattr_on(win, A_BOLD, nullptr);
    else
        wattr_off(win, A_BOLD, nullptr);
    wcolor_set(win, static_cast<short>(v.color), nullptr);
    const int code_point = locale_ascii_glyphs() ? ascii_glyph(v.vis) : v.vis;
    const wchar_t glyph[2] = {static_cast<wchar_t>(code_point), L'\0'};
    waddnwstr(win, glyph, 1);
}

void show_legend(WINDOW *win)
{
    for (int c = 0; c < TIME_CLASSES; ++c) {
        print_vis(win, bs_vis[c]);
        wattrset(win, A_NORMAL);
        wprintw(win, " %s\n", block_class_label(c));
    }
    print_vis(win, exceed_vis);
    wattrset(win, A_NORMAL);
    wprintw(win, " %s\n", block_class_label(BUCKET_EXCEED));
    print_vis(win, error_vis);
    wattrset(win, A_NORMAL);
    wprintw(win, " ERR\n");
    wrefresh(win);
}

bool surface_screen_fits(void)
{
    return COLS >= TEST_SCREEN_MIN_COLS && LINES >= TEST_SCREEN_MIN_LINES;
}

// The bucket must not be negative, as it indexes the glyph table. The error bucket is tested
// first, or it would fall through to the table or to the glyph for times beyond it.
vis_t class_vis(int bucket)
{
    if (bucket == BUCKET_ERROR)
        return error_vis;
    return bucket < TIME_CLASSES ? bs_vis[bucket] : exceed_vis;
}

rwtest_render_priv *rwtest_render_priv_prepare(void) { return rwtest_render_priv_prepare_with(0, false); }

// Returns null when memory or a window cannot be had, with nothing left behind. info_lines must
// not be negative: it sizes info_text, which keeps one entry for each row of the info window.
rwtest_render_priv *rwtest_render_priv_prepare_with(int info_lines, bool overview)
{
    auto *rp = new (std::nothrow) rwtest_render_priv();
    if (rp == nullptr)
        return nullptr;
    rp->info_lines = info_lines;
    rp->overview = overview;
    rp->info_text.assign(static_cast<size_t>(info_lines), "");
    if (!create_windows(rp)) {
        delete_windows(rp);
        delete rp;
        return nullptr;
    }
    rp->layout_lines = LINES;
    rp->layout_cols = COLS;
    rp->laid_out = true;
    blk_rep_prepare(&rp->blk_report_ring);
    return rp;
}

// Nothing may still be using rp, the render thread included, since its windows and the object
// itself are freed here.
void rwtest_render_priv_destroy(rwtest_render_priv *rp)
{
    delete_windows(rp);
    // A failed exchange overwrites its expected value, so a copy is passed and rp stays valid for
    // the delete. The global pointer is cleared only if it still points to this screen.
    rwtest_render_priv *expected = rp;
    render_ctx_global.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    delete rp;
    clear_body();
}

// Only stages the windows: the caller holds the screen lock and calls doupdate(). A speed or an
// estimate of 0 leaves the text already on its line.
void render_update_stats(rwtest_render_priv *rp)
{
    if (!rp->laid_out)
        return;
    print_counters(rp->access_time_stats.get(), rp->bucket_counts);

    const uint64_t speed = rp->avg_processing_speed.load(std::memory_order_relaxed);
    if (speed != 0) {
        werase(rp->avg_speed.get());
        wprintw(rp->avg_speed.get(), "SPEED %7llu kb/s",
                static_cast<unsigned long long>(speed >> 10));
        wnoutrefresh(rp->avg_speed.get());
    }

    // An estimate of 3725 prints as 62:05, minutes being left to grow past 59. Both forms of the
    // line are 18 columns wide, so they end in the same column.
    const uint64_t eta = rp->eta_time.load(std::memory_order_relaxed);
    if (rp->eta_outcome != nullptr) {
        // The last estimate is no time left: the run is over.
        werase(rp->eta.get());
        wprintw(rp->eta.get(), "ETA %14s", rp->eta_outcome);
        wnoutrefresh(rp->eta.get());
    } else if (eta != 0) {
        werase(rp->eta.get());
        wprintw(rp->eta.get(), "ETA %11u:%02u", static_cast<unsigned>(eta / 60),
                static_cast<unsigned>(eta % 60));
        wnoutrefresh(rp->eta.get());
    }

    // Room for the largest 64-bit number: 20 digits, 6 commas and the terminator make 27 bytes.
    char buf[30];
    werase(rp->w_cur_lba.get());
    wprintw(rp->w_cur_lba.get(), "LBA: %14s",
            commaprint(rp->cur_lba.load(std::memory_order_relaxed), buf, sizeof buf));
    wnoutrefresh(rp->w_cur_lba.get());
}

void surface_screen_draw_summary(rwtest_render_priv *rp)
{
    if (!rp->laid_out || rp->summary_title == nullptr)
        return;
    WINDOW *summary = rp->summary.get();
    werase(summary);
    waddstr(summary, rp->summary_title);
    waddch(summary, '\n');
    waddstr(summary, rp->device_line.c_str());
    // A line that fills the column has moved the cursor to the next row.
    if (getcurx(summary) != 0)
        waddch(summary, '\n');
    waddstr(summary, "Ctrl+C to abort\n");
    // No line break is added after the outcome, so its text has to bring its own to keep the
    // prompt on a separate row.
    if (rp->outcome != nullptr) {
        waddstr(summary, rp->outcome);
        waddstr(summary, "Press any key");
    }
    wnoutrefresh(summary);
}

// The text must already be safe for the terminal. It joins the tail even while no windows exist,
// so that a later relayout can show it.
void surface_screen_log(rwtest_render_priv *rp, const char *text)
{
    rp->log_tail += text;
    if (rp->log_tail.size() > LOG_TAIL_BYTES) {
        // Cuts at a line start where possible: with 1100 bytes the search begins at 76, and a
        // newline at 90 leaves the 1009 bytes from 91 on. Without a newline exactly the last 1024
        // bytes stay.
        const size_t cut = rp->log_tail.find('\n', rp->log_tail.size() - LOG_TAIL_BYTES);
        rp->log_tail.erase(0, cut == std::string::npos ? rp->log_tail.size() - LOG_TAIL_BYTES
                                                         : cut + 1);
    }
    if (!rp->laid_out)
        return;
    waddstr(rp->w_log.get(), text);
    wnoutrefresh(rp->w_log.get());
}

// The block goes into the history before the layout check, so blocks finished while the terminal
// is too small appear once it grows. map_cells counts all blocks drawn and is never wrapped; only
// the index into the ring is.
void surface_screen_draw_block(rwtest_render_priv *rp, int bucket)
{
    rp->map_history[rp->map_cells % MAP_HISTORY_CELLS] = static_cast<uint8_t>(bucket);
    rp->map_cells += 1;
    if (!rp->laid_out)
        return;
    print_vis(rp->vis.get(), class_vis(bucket));
    wnoutrefresh(rp->vis.get());
}

namespace {

// The latest blocks again, laid out as if the map had had its present
// width from the start: the rows a scrolling window of that size shows.
void redraw_map(rwtest_render_priv *rp)
{
    // For a map of 59 by 19 and 2000 blocks, the cursor's row is 2000 / 59 = 33 and the top row is
    // 33 - 18 = 15, so drawing starts at block 885. A total that just fills a row leaves the
    // bottom row empty, as the scrolling window does.
    WINDOW *vis = rp->vis.get();
    const uint64_t width = static_cast<uint64_t>(getmaxx(vis));
    const uint64_t height = static_cast<uint64_t>(getmaxy(vis));
    const uint64_t total = rp->map_cells;
    const uint64_t last_row = total / width;
    uint64_t first = last_row >= height - 1 ? (last_row - (height - 1)) * width : 0;
    // Older entries of the ring have been overwritten. The start is rounded up to a whole row to
    // keep the columns aligned: if the oldest kept block is 100 and the width 59, drawing starts
    // at 118.
    if (total - first > MAP_HISTORY_CELLS)
        first = (total - MAP_HISTORY_CELLS + width - 1) / width * width;
    for (uint64_t i = first; i < total; ++i)
        print_vis(vis, class_vis(rp->map_history[i % MAP_HISTORY_CELLS]));
    wnoutrefresh(vis);
}

void show_too_small(void)
{
    werase(stdscr);
    wattrset(stdscr, A_NORMAL);
    mvwprintw(stdscr, 0, 0,
              "The terminal is too small for the test screen: it needs at least %d columns and %d "
              "lines.",
              TEST_SCREEN_MIN_COLS, TEST_SCREEN_MIN_LINES);
    wnoutrefresh(stdscr);
}

}  // namespace

// Rebuilds the whole screen from what rp keeps: the texts, the log tail, the block history and the
// counters. The old windows go first because they are derived from the standard screen at its
// former size.
void surface_screen_relayout(rwtest_render_priv *rp)
{
    delete_windows(rp);
    rp->layout_lines = LINES;
    rp->layout_cols = COLS;
    werase(stdscr);
    wnoutrefresh(stdscr);
    // When this fails, some windows may exist already; they are deleted below, and the drawing
    // functions then skip their output until a later relayout succeeds.
    rp->laid_out = surface_screen_fits() && create_windows(rp);
    if (!rp->laid_out) {
        delete_windows(rp);
        show_too_small();
    } else {
        wprintw(rp->w_end_lba.get(), "%s", rp->end_lba_text.c_str());
        wnoutrefresh(rp->w_end_lba.get());
        surface_screen_draw_summary(rp);
        // The tail may be longer than the two rows; the window scrolls, so its latest lines
        // remain.
        waddstr(rp->w_log.get(), rp->log_tail.c_str());
        wnoutrefresh(rp->w_log.get());
        redraw_map(rp);
        render_update_stats(rp);
        surface_screen_draw_info(rp);
        surface_screen_draw_overview(rp);
        wnoutrefresh(rp->legend.get());
    }
    // Erasing the standard screen also wiped the status line, which shares its cells, so it is
    // drawn again in both cases.
    status_line_redraw();
    doupdate();
}

void surface_screen_draw_info(rwtest_render_priv *rp)
{
    if (!rp->laid_out || rp->info == nullptr)
        return;
    WINDOW *info = rp->info.get();
    werase(info);
    wattrset(info, A_NORMAL);
    // The limit keeps a long line from running into the next row. It counts bytes, which equal
    // columns for ASCII text.
    for (size_t i = 0; i < rp->info_text.size(); ++i)
        mvwaddnstr(info, static_cast<int>(i), 0, rp->info_text[i].c_str(), getmaxx(info));
    wnoutrefresh(info);
}

void surface_screen_draw_overview(rwtest_render_priv *rp)
{
    if (!rp->laid_out || rp->overview_panel == nullptr)
        return;
    overview_draw(rp->overview_panel.get(), rp->overview_cells);
}

void surface_screen_follow_resize(rwtest_render_priv *rp)
{
    terminal_update_size();
    // The remembered size is updated even when the terminal is too small, so the notice is not
    // redrawn on each call, only after another change of size.
    if (LINES != rp->layout_lines || COLS != rp->layout_cols)
        surface_screen_relayout(rp);
}
