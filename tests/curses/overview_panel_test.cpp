// SPDX-License-Identifier: GPL-2.0-or-later
// The overview panel's layout of the record's cells on its character
// cells: each character the worst class of its run of cells, the cell in
// progress marked on the character that holds it.
#include <gtest/gtest.h>

#include <vector>

#include "offscreen.h"
#include "overview_panel.h"
#include "record/block_classes.h"
#include "shell.h"
#include "surface_screen.h"

namespace {

// What one panel character is expected to show, reduced to two fields; the defaulted comparison
// lets whole vectors of them be compared in one check.
struct Shown {
    int worst;
    bool current;
    bool operator==(const Shown &) const = default;
};

// Runs overview_chars and keeps only the class and the progress mark of each character, in order,
// so that the length of the result is checked along with its contents.
std::vector<Shown> shown(const OverviewCells &cells, size_t chars)
{
    std::vector<Shown> out;
    for (const OverviewChar &c : overview_chars(cells, chars))
        out.push_back({c.worst, c.current});
    return out;
}

TEST(OverviewPanel, EachCharacterShowsTheWorstOfItsCellsAndTheCellInProgress)
{
    // Short names keep the rows of the table readable; -1 in a row is a cell not done yet, which
    // loses to any class.
    const int E = CLASS_ERROR, M = CLASS_MISMATCH, S = CLASS_500MS_OR_MORE;
    const struct {
        const char *what;
        std::vector<int8_t> worst;
        // Index of the cell in progress, counted in cells and not in characters; SIZE_MAX matches
        // no cell, so no character is marked. With five cells on three characters each holds two:
        // cell 2 falls on character 1, and the last character holds cell 4 alone.
        size_t current;
        size_t chars;
        std::vector<Shown> expected;
    } cases[] = {
        {"a cell a character", {0, 3, E, -1}, 3, 10, {{0, false}, {3, false}, {E, false}, {-1, true}}},
        {"as many characters as cells", {1, 0, 2}, SIZE_MAX, 3, {{1, false}, {0, false}, {2, false}}},
        {"two cells a character, the last alone", {0, S, 1, 0, M}, 2, 3,
         {{S, false}, {1, true}, {M, false}}},
        {"a failed block among fast ones shows", {0, 0, 0, E, 0, 0, 0, 0}, SIZE_MAX, 2, {{E, false}, {0, false}}},
        {"a done cell beside one not done", {-1, 2, -1, -1}, 0, 2, {{2, true}, {-1, false}}},
        {"no room", {0, 1}, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OverviewCells cells;
        cells.worst = c.worst;
        cells.current = c.current;
        EXPECT_EQ(shown(cells, c.chars), c.expected);
    }
}

TEST(OverviewPanel, CellsPerCharacterIsTheCeilingAndAtLeastOne)
{
    // 11 cells on 10 characters need 2 each, and 4096 on 1488 (2.75) need 3. Zero cells and zero
    // characters both give 1.
    const struct {
        size_t cells, chars, per_char;
    } cases[] = {{0, 10, 1}, {10, 10, 1}, {11, 10, 2}, {4096, 1488, 3}, {4096, 1, 4096}, {5, 0, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(overview_cells_per_char(c.cells, c.chars), c.per_char) << c.cells << " over " << c.chars;
}

// With the options' lines and the overview the map keeps the left half of
// its columns above three info lines; the panel takes the right half, each
// of the record's cells in the map's glyph and colour of its class.
TEST(OverviewPanel, TheOptionsScreenPlacesThePanelAndItsCellsInTheirClassesColours)
{
    // Must exist before the windows are made and outlive them.
    OffScreen screen(100, 30);
    ASSERT_TRUE(screen.ok());
    rwtest_render_priv *rp = rwtest_render_priv_prepare_with(3, true);
    ASSERT_NE(rp, nullptr);
    // The map takes columns 0 to 39 and the panel 41 to 78, leaving column 40 free; the info lines
    // run under both, 79 wide.
    struct Place {
        const char *name;
        WINDOW *win;
        int lines, cols, top, left;
    } places[] = {
        {"vis", rp->vis.get(), 22, 40, 2, 0},
        {"info", rp->info.get(), 3, 79, 24, 0},
        {"overview", rp->overview_panel.get(), 22, 38, 2, 41},
        {"w_log", rp->w_log.get(), 2, 100, 27, 0},
        {"legend", rp->legend.get(), 7, 10, 4, 80},
    };
    for (const Place &p : places) {
        ASSERT_NE(p.win, nullptr) << p.name;
        EXPECT_EQ(getmaxy(p.win), p.lines) << p.name;
        EXPECT_EQ(getmaxx(p.win), p.cols) << p.name;
        EXPECT_EQ(getbegy(p.win), p.top) << p.name;
        EXPECT_EQ(getbegx(p.win), p.left) << p.name;
    }

    // Eight cells fit with one character each, so cell x is expected at column x of the row below
    // the heading.
    rp->overview_cells.worst = {
        CLASS_UNDER_3MS, CLASS_UNDER_150MS, CLASS_UNDER_500MS, CLASS_500MS_OR_MORE, CLASS_ERROR, CLASS_MISMATCH, -1,
        CLASS_UNDER_10MS};
    // Cell 7 has a class too, but the progress mark is expected in place of its glyph.
    rp->overview_cells.current = 7;
    surface_screen_draw_overview(rp);
    WINDOW *panel = rp->overview_panel.get();
    EXPECT_EQ(line_text(panel, 0), L"Whole range, 1 block a cell");
    // The two slowest classes share glyph and colour and differ only in bold; an error and a
    // mismatch look the same.
    const struct {
        wchar_t ch;
        short pair;
        bool bold;
    } cells[] = {
        {L'\u2591', PAIR_FAST_GLYPH, false},
        {L'\u2588', PAIR_MEDIUM_GLYPH, false},
        {L'\u2588', PAIR_SLOW_GLYPH, false},
        {L'\u2588', PAIR_SLOW_GLYPH, true},
        {L'x', PAIR_SLOW_GLYPH, true},
        {L'x', PAIR_SLOW_GLYPH, true},
        {L'\u00b7', 0, false},
        {L'>', 0, true},
    };
    for (int x = 0; x < 8; ++x) {
        const Cell cell = cell_at(panel, 1, x);
        EXPECT_EQ(cell.ch, cells[x].ch) << "cell " << x;
        EXPECT_EQ(cell.pair, cells[x].pair) << "cell " << x;
        EXPECT_EQ((cell.attrs & A_BOLD) != 0, cells[x].bold) << "cell " << x;
    }
    // Nothing is drawn past the record's last cell.
    EXPECT_EQ(cell_at(panel, 1, 8).ch, L' ');
    // Frees the windows while the screen they belong to still exists.
    rwtest_render_priv_destroy(rp);
}

}  // namespace
