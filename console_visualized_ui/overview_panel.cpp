// SPDX-License-Identifier: GPL-2.0-or-later
#include "overview_panel.h"

#include <algorithm>
#include <string>

#include "locale_choice.h"
#include "record/block_classes.h"
#include "surface_screen.h"

namespace {

// The glyph of a record class: the map's, a mismatch as a failed block.
vis_t class_glyph(int block_class)
{
    // Classes from CLASS_ERROR up share the failed-block glyph; lower ones pass through unchanged.
    return class_vis(block_class >= CLASS_ERROR ? BUCKET_ERROR : block_class);
}

// Draws at the window's cursor and relies on it advancing. The current cell is tested first, so
// '>' hides even a failed block.
void draw_char(WINDOW *win, const OverviewChar &c)
{
    if (c.current) {
        wattrset(win, A_BOLD);
        waddch(win, '>');
        return;
    }
    if (c.worst < 0) {
        wattrset(win, A_NORMAL);
        // A middle dot, or '-' where the locale has no such character.
        const wchar_t dot[2] = {locale_ascii_glyphs() ? L'-' : L'\u00b7', L'\0'};
        waddnwstr(win, dot, 1);
        return;
    }
    print_vis(win, class_glyph(c.worst));
}

}  // namespace

size_t overview_cells_per_char(size_t cells, size_t chars)
{
    if (chars == 0)
        return 1;
    // Rounding up keeps the result within the panel: 10 cells over 4 characters give 3 each, where
    // 2 would need 5 characters. The minimum of 1 covers an empty record, as callers divide by
    // this.
    return std::max<size_t>(1, (cells + chars - 1) / chars);
}

std::vector<OverviewChar> overview_chars(const OverviewCells &cells, size_t chars)
{
    std::vector<OverviewChar> out;
    if (chars == 0)
        return out;
    const size_t per_char = overview_cells_per_char(cells.worst.size(), chars);
    out.resize((cells.worst.size() + per_char - 1) / per_char);
    for (size_t i = 0; i < cells.worst.size(); ++i) {
        OverviewChar &c = out[i / per_char];
        // -1 ranks below every class, so one finished cell is enough to replace the dot for its
        // whole run.
        c.worst = std::max(c.worst, static_cast<int>(cells.worst[i]));
        c.current = c.current || i == cells.current;
    }
    return out;
}

void overview_draw(WINDOW *win, const OverviewCells &cells)
{
    werase(win);
    const int rows = getmaxy(win);
    const int cols = getmaxx(win);
    // Needs the title row plus at least one row of cells; otherwise the blank window is staged.
    if (rows < 2 || cols < 1) {
        wnoutrefresh(win);
        return;
    }
    const size_t chars = static_cast<size_t>(rows - 1) * static_cast<size_t>(cols);
    const uint64_t blocks = cells.blocks_per_cell * overview_cells_per_char(cells.worst.size(), chars);
    const std::string title = "Whole range, " + std::to_string(blocks) + (blocks == 1 ? " block" : " blocks") +
                              " a cell";
    wattrset(win, A_NORMAL);
    mvwaddnstr(win, 0, 0, title.c_str(), cols);
    wmove(win, 1, 0);
    // No move per row: the text wraps at the right edge, and there are never more than `chars`
    // entries.
    for (const OverviewChar &c : overview_chars(cells, chars))
        draw_char(win, c);
    wattrset(win, A_NORMAL);
    wnoutrefresh(win);
}
