// SPDX-License-Identifier: GPL-2.0-or-later
// A curses screen of a chosen size that draws into /dev/null, so that tests
// can build the test screen and read back what was drawn into its windows.
#pragma once

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "curses_api.h"
#include "shell.h"

class OffScreen {
 public:
    OffScreen(int cols, int lines)
    {
        setenv("COLUMNS", std::to_string(cols).c_str(), 1);
        setenv("LINES", std::to_string(lines).c_str(), 1);
        std::setlocale(LC_ALL, "C.UTF-8");
        out_ = std::fopen("/dev/null", "w");
        in_ = std::fopen("/dev/null", "r");
        screen_ = newterm("xterm", out_, in_);
        if (screen_ != nullptr) {
            set_term(screen_);
            start_color();
            init_my_colors();
        }
    }
    ~OffScreen()
    {
        if (screen_ != nullptr) {
            endwin();
            delscreen(screen_);
        }
        std::fclose(out_);
        std::fclose(in_);
    }
    OffScreen(const OffScreen &) = delete;
    OffScreen &operator=(const OffScreen &) = delete;

    bool ok() const { return screen_ != nullptr; }

 private:
    FILE *out_;
    FILE *in_;
    SCREEN *screen_;
};

// The cell at (y, x) of a window: its character, attributes and colour pair.
struct Cell {
    wchar_t ch;
    attr_t attrs;
    short pair;
};

inline Cell cell_at(WINDOW *win, int y, int x)
{
    cchar_t cc;
    mvwin_wch(win, y, x, &cc);
    wchar_t wch[CCHARW_MAX + 1] = {};
    attr_t attrs = 0;
    short pair = 0;
    getcchar(&cc, wch, &attrs, &pair, nullptr);
    return {wch[0], attrs, pair};
}

// Line y of a window as text (wide characters), trailing blanks removed.
inline std::wstring line_text(WINDOW *win, int y)
{
    std::wstring text;
    for (int x = 0; x < getmaxx(win); ++x)
        text += cell_at(win, y, x).ch;
    text.erase(text.find_last_not_of(L' ') + 1);
    return text;
}
