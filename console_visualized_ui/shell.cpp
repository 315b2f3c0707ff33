#include "shell.h"

#include <clocale>
#include <cstdlib>

#include "dp_assert.h"
#include "dialog_api.h"
#include "libdiskprobe.h"
#include "log_sink.h"
#include "version.h"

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

// Lives as long as the process: the last line is never redrawn otherwise.
WINDOW *status_line;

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

void status_line_create(void)
{
    status_line = subwin(stdscr, 1, COLS, LINES - 1, 0);
    DP_ASSERT(status_line != nullptr);
    wbkgd(status_line, COLOR_PAIR(PAIR_STATUS_LINE));
    waddstr(status_line, " VARDO rev. " VARDO_REVISION);
    wrefresh(status_line);
}

int global_init(void)
{
    // An unknown locale in the environment leaves the C locale, in which the
    // map's glyphs cannot be shown but everything else works.
    std::setlocale(LC_ALL, "");
    DP_ASSERT(initscr() != nullptr);
    init_dialog(stdin, stdout);
    dialog_vars.item_help = FALSE;
    // A terminal without colours still shows the glyphs and the texts.
    if (has_colors() && start_color() == OK)
        init_my_colors();
    set_terminal_modes();
    status_line_create();
    DP_ASSERT(dp_init() == 0);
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
    wrefresh(body.get());
}
