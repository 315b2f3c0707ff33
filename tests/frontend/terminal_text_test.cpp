// SPDX-License-Identifier: GPL-2.0-or-later
// Device-supplied text made safe for a terminal: control characters and
// broken UTF-8 escaped byte by byte, everything else kept as it is.
#include <gtest/gtest.h>

#include <string>

#include "base/terminal_text.h"

namespace {

// Runs a table of texts through terminal_safe and terminal_safe_lines and compares each result
// with the exact text expected. Both turn an unwanted byte into a visible backslash, x and two hex
// digits. They part only over newline and tab, which the second keeps. Well-formed UTF-8 passes
// unchanged, except for C1 controls and the characters that steer text direction.
struct Case {
    const char *name;
    const char *text;
    const char *one_line;  // terminal_safe
    const char *lines;     // terminal_safe_lines
};

// A hex escape in a literal takes in every hex digit after it, so some texts are split in two, as
// in "\x9b" "1m". Joined, the 1 would become part of the escape. The double backslashes in the
// expected columns stand for one real backslash.
const Case kCases[] = {
    {"plain", "WDC WD40EFRX-68N32N0", "WDC WD40EFRX-68N32N0", "WDC WD40EFRX-68N32N0"},
    {"padding kept", "ST4000  ", "ST4000  ", "ST4000  "},
    {"backslash kept", "a\\x1b", "a\\x1b", "a\\x1b"},
    {"erase line", "EVIL\r\x1b[2Ksdz", "EVIL\\x0d\\x1b[2Ksdz", "EVIL\\x0d\\x1b[2Ksdz"},
    {"title and bell", "\x1b]0;t\x07", "\\x1b]0;t\\x07", "\\x1b]0;t\\x07"},
    {"delete", "a\x7f", "a\\x7f", "a\\x7f"},
    {"newline and tab", "a\tb\nc", "a\\x09b\\x0ac", "a\tb\nc"},
    {"C1 CSI in UTF-8", "x\xc2\x9b" "1m", "x\\xc2\\x9b1m", "x\\xc2\\x9b1m"},
    {"valid UTF-8 kept", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x92\xbe",
     "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x92\xbe",
     "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x92\xbe"},
    {"right-to-left override", "abc\xe2\x80\xaegpj.exe", "abc\\xe2\\x80\\xaegpj.exe",
     "abc\\xe2\\x80\\xaegpj.exe"},
    {"isolates and marks", "\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c",
     "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9\\xe2\\x80\\x8f\\xd8\\x9c",
     "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9\\xe2\\x80\\x8f\\xd8\\x9c"},
    {"neighbours of the controls kept", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa",
     "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa"},
    {"lone continuation byte", "a\x80" "b", "a\\x80b", "a\\x80b"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    {"truncated at the end", "ok\xe2\x82", "ok\\xe2\\x82", "ok\\xe2\\x82"},
    {"empty", "", "", ""},
};

TEST(TerminalText, EscapesControlsAndBrokenUtf8KeepsTheRest)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminal_safe(c.text), c.one_line);
        // The same text as a std::string must give the same result as the C string.
        EXPECT_EQ(terminal_safe(std::string(c.text)), c.one_line);
        EXPECT_EQ(terminal_safe_lines(c.text), c.lines);
    }
}

TEST(TerminalText, NullIsEmpty)
{
    // The cast gives the null the type of a C string.
    EXPECT_EQ(terminal_safe(static_cast<const char *>(nullptr)), "");
    EXPECT_EQ(terminal_safe_lines(nullptr), "");
}

}  // namespace
