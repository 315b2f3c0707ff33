// SPDX-License-Identifier: GPL-2.0-or-later
// Text that comes from a device or the kernel (a disk's model, a serial)
// may hold anything its firmware chose, terminal control sequences too. It
// is shown through this form only.
#pragma once

#include <string>

// The text with every control character (below 0x20, 0x7f, and the C1
// controls U+0080..U+009F in UTF-8), every bidirectional control (U+061C,
// U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and every byte that is
// not part of valid UTF-8 written as \xHH; a backslash stays as it is.
// Everything else is kept.
std::string terminal_safe(const char *text);
std::string terminal_safe(const std::string &text);

// The same for a text of several lines (smartctl's report, a log line):
// newlines and tabs are kept, every other control character escaped.
std::string terminal_safe_lines(const char *text);
