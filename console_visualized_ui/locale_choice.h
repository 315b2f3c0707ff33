// SPDX-License-Identifier: GPL-2.0-or-later
// The locale the screen is drawn in. The map's glyphs are characters
// beyond ASCII: curses shows them only in a UTF-8 locale.
#pragma once

// Takes the locale from the environment (all categories). When its
// character set is not UTF-8, takes C.UTF-8 for the character classes if it
// is installed, and otherwise leaves the map to ASCII glyphs.
void locale_choose(void);

// Whether the map and the legend use ASCII glyphs.
bool locale_ascii_glyphs(void);

// What the user is to be told about the choice, once: the text, or null when
// there is nothing to tell or it has been told already.
const char *locale_take_note(void);
