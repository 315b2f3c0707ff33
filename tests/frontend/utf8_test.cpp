// SPDX-License-Identifier: GPL-2.0-or-later
// The one UTF-8 check at the edges of each sequence length: the smallest
// and largest code point of each, the overlong form just below, the
// surrogates and what lies past U+10FFFF, and sequences that the end of the
// text cuts short.
#include <gtest/gtest.h>

#include <string_view>

#include "base/utf8.h"

namespace {

TEST(Utf8, SequenceLengthsAtTheEdgesOfEachForm)
{
    const struct {
        std::string_view bytes;
        size_t at;
        size_t length;  // 0: not well-formed
        char32_t code_point;
    } cases[] = {
        {"\x7f", 0, 1, 0x7f},
        {"\xc2\x80", 0, 2, 0x80},
        {"\xc1\xbf", 0, 0, 0},  // U+007F in two bytes
        {"\xdf\xbf", 0, 2, 0x7ff},
        {"\xe0\xa0\x80", 0, 3, 0x800},
        {"\xe0\x9f\xbf", 0, 0, 0},  // U+07FF in three bytes
        {"\xed\x9f\xbf", 0, 3, 0xd7ff},
        {"\xed\xa0\x80", 0, 0, 0},  // U+D800, a surrogate
        {"\xed\xbf\xbf", 0, 0, 0},  // U+DFFF
        {"\xee\x80\x80", 0, 3, 0xe000},
        {"\xf0\x90\x80\x80", 0, 4, 0x10000},
        {"\xf0\x8f\xbf\xbf", 0, 0, 0},  // U+FFFF in four bytes
        {"\xf4\x8f\xbf\xbf", 0, 4, 0x10ffff},
        {"\xf4\x90\x80\x80", 0, 0, 0},
        {"\xf5\x80\x80\x80", 0, 0, 0},
        {"\x80", 0, 0, 0},
        {"\xe2\x82", 0, 0, 0},
        {"a\xe2\x82\xac", 1, 3, 0x20ac},
        {"\xe2\x82\xac", 1, 0, 0},  // starts on a continuation byte
        {"\xe2\x82" "a", 0, 0, 0},
    };
    for (const auto &c : cases) {
        char32_t code_point = 0;
        EXPECT_EQ(utf8_sequence_length(c.bytes, c.at, &code_point), c.length)
            << testing::PrintToString(c.bytes) << " at " << c.at;
        if (c.length != 0) {
            EXPECT_EQ(code_point, c.code_point) << testing::PrintToString(c.bytes);
        }
    }
}

// A view that ends inside a longer buffer: the bytes past its end are not
// the sequence's.
TEST(Utf8, TheEndOfTheViewCutsASequence)
{
    const char buffer[] = "\xe2\x82\xac";
    char32_t code_point = 0;
    EXPECT_EQ(utf8_sequence_length(std::string_view(buffer, 2), 0, &code_point), 0u);
    EXPECT_EQ(utf8_sequence_length(std::string_view(buffer, 3), 0, &code_point), 3u);
}

}  // namespace
