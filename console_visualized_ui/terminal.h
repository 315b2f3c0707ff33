// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal the program draws on, and every way of leaving it: a
// termination signal in a menu or a box, a stop (Ctrl+Z) and the continue
// after it, a resize. The normal exit goes through global_fini.
#pragma once

#include <atomic>

// After curses has started: remembers the terminal's own modes and the
// sequences that leave the full screen, and installs the handlers of
// SIGINT, SIGTERM, SIGQUIT, SIGHUP (restore, clear, end as that signal),
// SIGTSTP (leave curses mode, stop, come back) and SIGWINCH (noted, then
// handed on to curses's own handler).
void terminal_install_handlers(void);

// While the render thread draws, a stop is left to it: the handler only
// asks, and the render thread stops the process at its next pass, so that
// curses is never entered from a signal while another thread is in it.
void terminal_stops_by_render_thread(bool on);
// The render thread's part: true when a stop was asked for since the last
// call.
bool terminal_stop_requested(void);
// Leaves curses mode, stops the process as SIGTSTP would, and once
// continued repaints the whole screen. The caller holds the screen lock or
// is the only thread that draws.
void terminal_suspend(void);

// True once after each SIGWINCH: the size may have changed.
bool terminal_resized(void);
// Brings curses's idea of the screen size to the terminal's size; true when
// it changed.
bool terminal_update_size(void);
