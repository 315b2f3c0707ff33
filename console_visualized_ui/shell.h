// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up and shut-down of the full-screen program, its colour pairs and
// the clearing of the screen body.
#pragma once

// The colour pairs by what they are used for (foreground on background).
enum ColorPairRole {
    PAIR_FAST_GLYPH = 41,    // white on black: the three fastest glyphs
    PAIR_MEDIUM_GLYPH = 42,  // green on black: the fourth glyph
    PAIR_SLOW_GLYPH = 43,    // red on black: the fifth, the beyond and the error glyph
    PAIR_STATUS_LINE = 44,   // white on blue: the status line
};

void init_my_colors(void);

// The library, curses and dialog on the terminal, the locale, colours,
// status line, signal handlers, the log sink, the exit handler. Returns 0;
// any failure inside stops the process.
int global_init(void);
// The exit handler: clears the screen and restores the terminal.
void global_fini(void);

// Clears lines 1 to LINES - 2; line 0 keeps its content and the status line
// is drawn again on the last line.
void clear_body(void);

// Shows what lay under a box once the box is gone.
void repaint_under_box(void);
