// SPDX-License-Identifier: GPL-2.0-or-later
#include "shell.h"

#include <cstdlib>

#include "dp_assert.h"
#include "dialog_api.h"
#include "libdiskprobe.h"
#include "locale_choice.h"
#include "log_sink.h"
#include "status_line.h"
#include "terminal.h"

namespace {

struct ColorPairDef {
    short pair;
    short foreground;
    short background;
};

const ColorPairDef color_pairs[] = {
    {PAIR_FAST_GLYPH, COLOR_WHITE, COLOR_BLACK},
    {PAIR_MEDIUM_GLYPH, COLOR_GREEN, COLOR_BLACK},
    {PAIR_SLOW_GLYPH, COLOR_RED, COLOR_BLACK},
    {PAIR_STATUS_LINE, COLOR_WHITE, COLOR_BLUE},
};

void set_terminal_modes(void)
{
    noecho();
    cbreak();
    scrollok(stdscr, FALSE);
    keypad(stdscr, TRUE);
}

}  // namespace

void init_my_colors(void)
{
    for (const ColorPairDef &def : color_pairs)
        init_pair(def.pair, def.foreground, def.background);
}

int global_init(void)
{
    // The real-time warning goes to standard error before the screen is
    // there, where it cannot scroll the screen away.
    DP_ASSERT(dp_init() == 0);
    // The dialog library starts curses itself: on standard output when it
    // is the terminal, otherwise on the terminal opened directly, so that a
    // redirected output neither receives the screen nor leaves the
    // terminal in the program's modes. It takes the locale from the
    // environment on its way.
    init_dialog(stdin, stdout);
    DP_ASSERT(stdscr != nullptr);
    locale_choose();
    dialog_vars.item_help = FALSE;
    // A terminal without colours still shows the glyphs and the texts.
    if (has_colors() && start_color() == OK)
        init_my_colors();
    set_terminal_modes();
    status_line_create();
    terminal_install_handlers();
    // From here on library messages go to the screen.
    dp_log_set_callback(log_cb);
    DP_ASSERT(std::atexit(global_fini) == 0);
    return 0;
}

void global_fini(void)
{
    // The dialog library's fatal exit has already ended curses mode.
    if (isendwin())
        return;
    wclear(stdscr);
    wrefresh(stdscr);
    endwin();
}

void clear_body(void)
{
    if (LINES < 3)
        return;
    // Derived, so that the standard screen's own copy of the body is cleared
    // too and no later refresh of it brings back what was there.
    WindowPtr body(derwin(stdscr, LINES - 2, COLS, 1, 0));
    DP_ASSERT(body != nullptr);
    werase(body.get());
    wnoutrefresh(body.get());
    status_line_redraw();
    doupdate();
}

void repaint_under_box(void)
{
    touchwin(stdscr);
    wnoutrefresh(stdscr);
    status_line_redraw();
    doupdate();
}
