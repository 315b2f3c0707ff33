// SPDX-License-Identifier: GPL-2.0-or-later
// Device texts made fit for the screen: escaped line by line, and cut to a
// number of columns without splitting a character.
#include "screen_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

// Runs the escaping and cutting functions over tables of inputs and exact results. SetUp selects
// C.UTF-8 for each test because multibyte decoding and character widths follow the process locale.
// If that locale is missing, the fatal assertion skips the test body, and TearDown puts "C" back
// either way.
class ScreenText : public ::testing::Test {
 protected:
    void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(ScreenText, LinesAreEscapedAndTheirBreaksKept)
{
    struct Case {
        const char *text;
        const char *shown;
    };
    const Case cases[] = {
        {"ID# ATTRIBUTE\n  5 Realloc 0x0033\n", "ID# ATTRIBUTE\n  5 Realloc 0x0033\n"},
        {"a\x1b[2Jb\nc\rd", "a\\x1b[2Jb\nc\\x0dd"},
        {"\n\n", "\n\n"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(screen_lines(c.text), c.shown) << c.text;
    // The single-line form escapes the newline as well, while screen_lines keeps it as a line
    // break.
    EXPECT_EQ(screen_line("x\ny"), "x\\x0ay");
}

TEST_F(ScreenText, CutKeepsWholeCharactersWithinTheColumns)
{
    struct Case {
        std::string text;
        int columns;
        std::string cut;
    };
    // The dots count towards the columns: 12 leaves 9 for text, so the space after TEST stays.
    // With two-column characters, 5 holds one and the dots (2 + 3), but 4 holds only the dots.
    const Case cases[] = {
        {"RIG TEST DISK", 13, "RIG TEST DISK"},
        {"RIG TEST DISK", 12, "RIG TEST ..."},
        {"RIG TEST DISK", 4, "R..."},
        {"RIG TEST DISK", 3, "..."},
        {"RIG TEST DISK", 1, "."},
        {"RIG TEST DISK", 0, ""},
        {"RIG TEST DISK", -5, ""},
        // Two bytes, one column each: never cut inside one.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4, "\xc3\xa9..."},
        // Two columns each.
        {"\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5", 6, "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5"},
        {"\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5", 5, "\xe6\x97\xa5..."},
        {"\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5", 4, "..."},
    };
    for (const Case &c : cases) {
        const std::string cut = cut_to_columns(c.text, c.columns);
        EXPECT_EQ(cut, c.cut) << c.text << " in " << c.columns;
        // A negative width counts as zero here, so the -5 case still demands an empty result.
        EXPECT_LE(text_columns(cut), std::max(c.columns, 0)) << c.text << " in " << c.columns;
    }
}

}  // namespace
