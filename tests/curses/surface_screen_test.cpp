// SPDX-License-Identifier: GPL-2.0-or-later
// The glyph table, the legend, the test screen's windows and the statistics,
// read back from an off-screen curses screen.
#include "surface_screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "offscreen.h"
#include "render_thread.h"
#include "shell.h"

namespace {

// Compares what the drawing functions leave in the curses windows with expected glyphs, colors and
// attributes, these code points among them. The fixture tests share one render state, rp_: they
// set its fields or feed it blocks, call an update or relayout, then read the cells back. A
// relayout can drop the windows, so window pointers are fetched again after it.
constexpr wchar_t LIGHT_SHADE = 0x2591;
constexpr wchar_t DARK_SHADE = 0x2593;
constexpr wchar_t FULL_BLOCK = 0x2588;

struct ClassCase {
    uint64_t access_time;
    int bucket;
    int glyph;
    int color;
    int bold;
};

TEST(ChooseVis, ClassBoundaries)
{
    // Each limit is tested from both sides: 2999 is still class 0, while 3000 already belongs to
    // class 1. The two maximum values show that a huge time stays in the last class and does not
    // wrap round to a fast one.
    const ClassCase cases[] = {
        {0, 0, LIGHT_SHADE, PAIR_FAST_GLYPH, 0},
        {2999, 0, LIGHT_SHADE, PAIR_FAST_GLYPH, 0},
        {3000, 1, DARK_SHADE, PAIR_FAST_GLYPH, 0},
        {9999, 1, DARK_SHADE, PAIR_FAST_GLYPH, 0},
        {10000, 2, FULL_BLOCK, PAIR_FAST_GLYPH, 0},
        {49999, 2, FULL_BLOCK, PAIR_FAST_GLYPH, 0},
        {50000, 3, FULL_BLOCK, PAIR_MEDIUM_GLYPH, 0},
        {149999, 3, FULL_BLOCK, PAIR_MEDIUM_GLYPH, 0},
        {150000, 4, FULL_BLOCK, PAIR_SLOW_GLYPH, 0},
        {499999, 4, FULL_BLOCK, PAIR_SLOW_GLYPH, 0},
        {500000, BUCKET_EXCEED, FULL_BLOCK, PAIR_SLOW_GLYPH, 1},
        {UINT32_MAX, BUCKET_EXCEED, FULL_BLOCK, PAIR_SLOW_GLYPH, 1},
        {UINT64_MAX, BUCKET_EXCEED, FULL_BLOCK, PAIR_SLOW_GLYPH, 1},
    };
    for (const ClassCase &c : cases) {
        const vis_t v = choose_vis(c.access_time);
        // The class and the glyph come from separate calls, so both are checked for the same time;
        // otherwise counters and map could disagree.
        EXPECT_EQ(time_class(c.access_time), c.bucket) << c.access_time;
        EXPECT_EQ(v.vis, c.glyph) << c.access_time;
        EXPECT_EQ(v.color, c.color) << c.access_time;
        EXPECT_EQ(v.attrs != 0, c.bold != 0) << c.access_time;
    }
    // Errors share their color and a non-zero attribute with the slowest class, so the character
    // is what tells them apart.
    EXPECT_EQ(error_vis.vis, 'x');
    EXPECT_NE(error_vis.attrs, 0);
    EXPECT_EQ(error_vis.color, PAIR_SLOW_GLYPH);
}

class TestScreen : public ::testing::Test {
 protected:
    void SetUp() override
    {
        ASSERT_TRUE(screen_.ok());
        rp_ = rwtest_render_priv_prepare();
        ASSERT_NE(rp_, nullptr);
    }
    // TearDown also runs when an assertion in SetUp failed, so rp_ may still be null here.
    void TearDown() override
    {
        if (rp_ != nullptr)
            rwtest_render_priv_destroy(rp_);
    }

    // As a member, the screen exists before SetUp and outlives TearDown, so the render state is
    // destroyed while curses still has its screen. The window positions expected below follow from
    // 100 columns and 30 lines.
    OffScreen screen_{100, 30};
    rwtest_render_priv *rp_ = nullptr;
};

TEST_F(TestScreen, LegendShowsEveryClassInTableOrder)
{
    struct Row {
        const wchar_t *text;
        int color;
        bool bold;
    };
    const Row rows[] = {
        {L"\u2591 <3ms", PAIR_FAST_GLYPH, false},   {L"\u2593 <10ms", PAIR_FAST_GLYPH, false},
        {L"\u2588 <50ms", PAIR_FAST_GLYPH, false},  {L"\u2588 <150ms", PAIR_MEDIUM_GLYPH, false},
        {L"\u2588 <500ms", PAIR_SLOW_GLYPH, false}, {L"\u2588 >500ms", PAIR_SLOW_GLYPH, true},
        {L"x ERR", PAIR_SLOW_GLYPH, true},
    };
    WINDOW *legend = rp_->legend.get();
    for (int y = 0; y < 7; ++y) {
        EXPECT_EQ(line_text(legend, y), rows[y].text) << "line " << y;
        // The glyph is in column 0 and the text starts in column 2, after a space. Color and bold
        // must end with the glyph.
        const Cell glyph = cell_at(legend, y, 0);
        EXPECT_EQ(glyph.pair, rows[y].color) << "line " << y;
        EXPECT_EQ((glyph.attrs & A_BOLD) != 0, rows[y].bold) << "line " << y;
        // The text after the glyph is plain.
        const Cell text = cell_at(legend, y, 2);
        EXPECT_EQ(text.pair, 0) << "line " << y;
        EXPECT_EQ(text.attrs & A_BOLD, 0u) << "line " << y;
    }
}

TEST_F(TestScreen, WindowsArePlacedAroundTheMap)
{
    struct Place {
        const char *name;
        WINDOW *win;
        int lines, cols, top, left;
    };
    const Place places[] = {
        {"legend", rp_->legend.get(), 7, 10, 4, 80},
        {"access_time_stats", rp_->access_time_stats.get(), 7, 10, 4, 90},
        {"vis", rp_->vis.get(), 25, 79, 2, 0},
        {"avg_speed", rp_->avg_speed.get(), 1, 20, 2, 80},
        {"eta", rp_->eta.get(), 1, 20, 1, 80},
        {"summary", rp_->summary.get(), 10, 20, 11, 80},
        {"w_end_lba", rp_->w_end_lba.get(), 1, 20, 1, 59},
        {"w_cur_lba", rp_->w_cur_lba.get(), 1, 20, 1, 39},
        {"w_log", rp_->w_log.get(), 2, 100, 27, 0},
    };
    for (const Place &p : places) {
        ASSERT_NE(p.win, nullptr) << p.name;
        EXPECT_EQ(getmaxy(p.win), p.lines) << p.name;
        EXPECT_EQ(getmaxx(p.win), p.cols) << p.name;
        EXPECT_EQ(getbegy(p.win), p.top) << p.name;
        EXPECT_EQ(getbegx(p.win), p.left) << p.name;
    }
    EXPECT_TRUE(is_scrollok(rp_->vis.get()));
    EXPECT_TRUE(is_scrollok(rp_->w_log.get()));
    EXPECT_FALSE(is_scrollok(rp_->summary.get()));
}

TEST_F(TestScreen, StatisticsShowCountersSpeedTimeLeftAndSector)
{
    // The counters differ in value and length, so a swapped or leftover line shows up; the zero
    // must be printed as 0, not left blank.
    const uint64_t counts[BUCKETS] = {1, 22, 333, 0, 4444, 5, 66};
    for (int i = 0; i < BUCKETS; ++i)
        rp_->bucket_counts[i] = counts[i];
    render_update_stats(rp_);
    const wchar_t *lines[] = {L"1", L"22", L"333", L"0", L"4444", L"5", L"66"};
    for (int y = 0; y < BUCKETS; ++y)
        EXPECT_EQ(line_text(rp_->access_time_stats.get(), y), lines[y]);
    // Nothing estimated yet: speed and time left stay empty.
    EXPECT_EQ(line_text(rp_->avg_speed.get(), 0), L"");
    EXPECT_EQ(line_text(rp_->eta.get(), 0), L"");
    EXPECT_EQ(line_text(rp_->w_cur_lba.get(), 0), L"LBA:              0");

    rp_->avg_processing_speed = 8192000;  // 8000 KiB/s
    // 72 seconds are shown as one minute and twelve seconds.
    rp_->eta_time = 72;
    rp_->cur_lba = 1234567;
    render_update_stats(rp_);
    EXPECT_EQ(line_text(rp_->avg_speed.get(), 0), L"SPEED    8000 kb/s");
    EXPECT_EQ(line_text(rp_->eta.get(), 0), L"ETA           1:12");
    EXPECT_EQ(line_text(rp_->w_cur_lba.get(), 0), L"LBA:      1,234,567");

    // A zero estimate keeps the last one shown.
    rp_->avg_processing_speed = 0;
    rp_->eta_time = 0;
    render_update_stats(rp_);
    EXPECT_EQ(line_text(rp_->avg_speed.get(), 0), L"SPEED    8000 kb/s");
    EXPECT_EQ(line_text(rp_->eta.get(), 0), L"ETA           1:12");
}

TEST_F(TestScreen, WideCountersWrapAndPushLaterOnesDown)
{
    rp_->bucket_counts[0] = 12345678901ULL;  // 11 digits in 10 columns
    rp_->bucket_counts[1] = 7;
    render_update_stats(rp_);
    EXPECT_EQ(line_text(rp_->access_time_stats.get(), 0), L"1234567890");
    EXPECT_EQ(line_text(rp_->access_time_stats.get(), 1), L"1");
    EXPECT_EQ(line_text(rp_->access_time_stats.get(), 2), L"7");
}

TEST_F(TestScreen, ReportsAreDrawnWithTheirGlyphAndCounted)
{
    const blk_report_copy reports[] = {
        {1, 5, 100},      // failed: the error glyph, whatever its time
        {2, 0, 3000},     // dark shade
        {3, 0, 500000},   // beyond the last class
        {4, 0, 2999},     // light shade
        {5, 0, 120000},   // green full block
    };
    for (const blk_report_copy &rec : reports)
        blk_report_draw(rp_, &rec);

    // The times 2999, 3000, 120000 and 500000 go to buckets 0, 1, 3 and 5. The failed block counts
    // only in bucket 6, although its time of 100 would fit bucket 0.
    const uint64_t expected[BUCKETS] = {1, 1, 0, 1, 0, 1, 1};
    for (int i = 0; i < BUCKETS; ++i)
        EXPECT_EQ(rp_->bucket_counts[i], expected[i]) << "bucket " << i;

    WINDOW *vis = rp_->vis.get();
    const Cell err = cell_at(vis, 0, 0);
    EXPECT_EQ(err.ch, L'x');
    EXPECT_EQ(err.pair, PAIR_SLOW_GLYPH);
    EXPECT_NE(err.attrs & A_BOLD, 0u);
    const Cell dark = cell_at(vis, 0, 1);
    EXPECT_EQ(dark.ch, DARK_SHADE);
    EXPECT_EQ(dark.attrs & A_BOLD, 0u);
    const Cell exceed = cell_at(vis, 0, 2);
    EXPECT_EQ(exceed.ch, FULL_BLOCK);
    EXPECT_NE(exceed.attrs & A_BOLD, 0u);
    EXPECT_EQ(cell_at(vis, 0, 3).ch, LIGHT_SHADE);
    const Cell green = cell_at(vis, 0, 4);
    EXPECT_EQ(green.ch, FULL_BLOCK);
    EXPECT_EQ(green.pair, PAIR_MEDIUM_GLYPH);
    // Five reports fill five cells from the top left, so the sixth is still blank.
    EXPECT_EQ(cell_at(vis, 0, 5).ch, L' ');
}

TEST_F(TestScreen, FullMapScrollsToShowTheLatestBlocks)
{
    WINDOW *vis = rp_->vis.get();
    // 25 lines of 79 columns make 1975 cells; the failed block drawn after them is number 1976 and
    // needs a new line.
    const int cells = getmaxy(vis) * getmaxx(vis);
    blk_report_copy fast = {1, 0, 10};
    for (int i = 0; i < cells; ++i)
        blk_report_draw(rp_, &fast);
    blk_report_copy failed = {2, 5, 10};
    blk_report_draw(rp_, &failed);
    // The first line scrolled away; the newest glyph starts the last line.
    EXPECT_EQ(cell_at(vis, getmaxy(vis) - 1, 0).ch, L'x');
    EXPECT_EQ(cell_at(vis, getmaxy(vis) - 2, 0).ch, LIGHT_SHADE);
}

// After a resize the map shows the latest blocks again, as a map of the new
// width would have shown them from the start: whole rows, in order.
TEST_F(TestScreen, RelayoutDrawsTheLatestBlocksAtTheNewWidth)
{
    struct Case {
        uint64_t blocks;
        int cols, lines;
        // For 5000 blocks this is (50 - 34) * 99 = 1584. The 3416 blocks from there on fill 34
        // rows and 50 cells of the last one.
        uint64_t first_shown;  // block in the map's top left cell
    };
    // The new map is 99 x 35: 250 blocks fit; of 5000 the rows from block
    // (5000 / 99 - 34) * 99 on are shown.
    const Case cases[] = {{250, 120, 40, 0}, {5000, 120, 40, (5000 / 99 - 34) * 99}};
    // Multiplying by 3 modulo 7 visits every bucket before repeating: 0, 3, 6, 2, 5, 1, 4. A map
    // shifted by one cell or one row of 99 would therefore not match.
    const auto bucket_of = [](uint64_t block) { return static_cast<int>(block * 3 % BUCKETS); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocks);
        // resizeterm takes lines before columns. Going back to the first size makes each case draw
        // its blocks at the old map width.
        resizeterm(30, 100);
        surface_screen_relayout(rp_);
        // Forgets the blocks of the previous case, so that the next relayout starts with an empty
        // map.
        rp_->map_cells = 0;
        surface_screen_relayout(rp_);
        for (uint64_t b = 0; b < c.blocks; ++b)
            surface_screen_draw_block(rp_, bucket_of(b));
        resizeterm(c.lines, c.cols);
        surface_screen_relayout(rp_);
        // Without a layout vis is null, so the test must stop here before reading cells.
        ASSERT_TRUE(rp_->laid_out);
        WINDOW *vis = rp_->vis.get();
        ASSERT_EQ(getmaxx(vis), 99);
        ASSERT_EQ(getmaxy(vis), 35);
        int wrong = 0;
        for (uint64_t b = c.first_shown; b < c.blocks; ++b) {
            const uint64_t cell = b - c.first_shown;
            const Cell shown = cell_at(vis, static_cast<int>(cell / 99), static_cast<int>(cell % 99));
            const vis_t v = class_vis(bucket_of(b));
            // The counter rises only on a mismatch, and only the first five are reported, so a
            // wholly shifted map does not flood the output.
            if ((shown.ch != static_cast<wchar_t>(v.vis) || shown.pair != v.color) && ++wrong <= 5)
                ADD_FAILURE() << "block " << b;
        }
        // The cell after the newest block must be blank: row 2, column 52 for 250 blocks, and row
        // 34, column 50 for 5000.
        const uint64_t after = c.blocks - c.first_shown;
        EXPECT_EQ(cell_at(vis, static_cast<int>(after / 99), static_cast<int>(after % 99)).ch, L' ');
        // The legend is in its new place.
        EXPECT_EQ(getbegx(rp_->legend.get()), 100);
        EXPECT_EQ(line_text(rp_->legend.get(), 6), std::wstring(L"x ERR"));
    }
}

// Too small for the test screen: it says so, goes on counting, and once the
// terminal is large enough again shows what it counted meanwhile.
TEST_F(TestScreen, TooSmallAfterAResizeSaysSoAndComesBack)
{
    surface_screen_draw_block(rp_, 0);
    // One line and one column short of the minimum of 21 lines and 61 columns.
    resizeterm(20, 60);
    surface_screen_relayout(rp_);
    EXPECT_FALSE(rp_->laid_out);
    EXPECT_EQ(rp_->vis, nullptr);
    EXPECT_EQ(line_text(stdscr, 0).substr(0, 38), L"The terminal is too small for the test");
    // The drawing and update calls must work while vis is null, because the test goes on during
    // the resize.
    surface_screen_draw_block(rp_, BUCKET_ERROR);
    render_update_stats(rp_);
    resizeterm(30, 100);
    surface_screen_relayout(rp_);
    ASSERT_TRUE(rp_->laid_out);
    // The block drawn before the shrink and the one drawn while no map existed both return, in
    // their order.
    EXPECT_EQ(cell_at(rp_->vis.get(), 0, 0).ch, LIGHT_SHADE);
    EXPECT_EQ(cell_at(rp_->vis.get(), 0, 1).ch, L'x');
}

struct SizeCase {
    int cols, lines;
    bool fits;
};

TEST(TestScreenSize, NeedsSixtyOneColumnsAndTwentyOneLines)
{
    // The smallest fitting size is followed by one column less and one line less, so each limit is
    // tested alone.
    const SizeCase cases[] = {
        {61, 21, true}, {60, 21, false}, {61, 20, false}, {40, 12, false}, {200, 60, true},
    };
    for (const SizeCase &c : cases) {
        // Each case has its own screen, which ends with the loop pass; the render state is
        // destroyed before that.
        OffScreen screen(c.cols, c.lines);
        ASSERT_TRUE(screen.ok());
        ASSERT_EQ(COLS, c.cols);
        ASSERT_EQ(LINES, c.lines);
        EXPECT_EQ(surface_screen_fits(), c.fits) << c.cols << "x" << c.lines;
        // Preparing must return null for exactly the sizes that surface_screen_fits rejects.
        rwtest_render_priv *rp = rwtest_render_priv_prepare();
        EXPECT_EQ(rp != nullptr, c.fits) << c.cols << "x" << c.lines;
        if (rp != nullptr)
            rwtest_render_priv_destroy(rp);
    }
}

}  // namespace
