// SPDX-License-Identifier: GPL-2.0-or-later
#include "status_line.h"

#include <atomic>

#include "dp_assert.h"
#include "curses_api.h"
#include "shell.h"
#include "base/version.h"

namespace {

// Lives as long as the process: the last line is never redrawn otherwise.
WINDOW *status_line;

// Set when a key read reported a resize: the dialog library then redraws its
// box over a cleared screen and reads the next key.
std::atomic<bool> redraw_before_next_key{false};

}  // namespace

void status_line_create(void)
{
    status_line = subwin(stdscr, 1, COLS, LINES - 1, 0);
    DP_ASSERT(status_line != nullptr);
    wbkgd(status_line, COLOR_PAIR(PAIR_STATUS_LINE));
    waddstr(status_line, " VARDO rev. " VARDO_REVISION);
    wrefresh(status_line);
}

void status_line_redraw(void)
{
    if (status_line == nullptr)
        return;
    if (getbegy(status_line) != LINES - 1 || getmaxx(status_line) != COLS) {
        delwin(status_line);
        status_line = subwin(stdscr, 1, COLS, LINES - 1, 0);
        DP_ASSERT(status_line != nullptr);
        wbkgd(status_line, COLOR_PAIR(PAIR_STATUS_LINE));
    }
    werase(status_line);
    waddstr(status_line, " VARDO rev. " VARDO_REVISION);
    touchwin(status_line);
    wnoutrefresh(status_line);
}

// Every key the dialog library waits for comes through wget_wch (the link
// wraps it, -Wl,--wrap=wget_wch). On a resize the library lays out and
// draws its box again on a cleared screen, knowing nothing of the status
// line: the line is put back before the library waits for the next key.
extern "C" int __real_wget_wch(WINDOW *win, wint_t *wch);
extern "C" int __wrap_wget_wch(WINDOW *win, wint_t *wch)
{
    if (redraw_before_next_key.exchange(false, std::memory_order_acq_rel)) {
        status_line_redraw();
        doupdate();
    }
    const int r = __real_wget_wch(win, wch);
    if (r == KEY_CODE_YES && *wch == KEY_RESIZE)
        redraw_before_next_key.store(true, std::memory_order_release);
    return r;
}
