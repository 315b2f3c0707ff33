// SPDX-License-Identifier: GPL-2.0-or-later
// The wide-character curses interface as this program uses it: real
// functions instead of curses's pseudo-function macros (erase(), clear(),
// move()... would otherwise capture the standard library's members).
#pragma once

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#ifndef NCURSES_NOMACROS
#define NCURSES_NOMACROS 1
#endif

#include <ncurses.h>

#include <memory>

struct WindowDeleter {
    void operator()(WINDOW *win) const { delwin(win); }
};
// A window that is deleted with its owner.
using WindowPtr = std::unique_ptr<WINDOW, WindowDeleter>;
