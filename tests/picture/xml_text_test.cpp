// SPDX-License-Identifier: GPL-2.0-or-later
// Device text inside XML: markup characters become entities, what XML 1.0
// does not allow is written out visibly, valid UTF-8 stays, and a cut never
// splits a character or an entity.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "writers/svg_document.h"
#include "writers/xml_text.h"

namespace {

TEST(XmlText, MarkupAndCharactersXmlDoesNotAllow)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"ST4000DM004-2CV104", "ST4000DM004-2CV104"},
        {"<b>&\"quoted\" 'x'</b>", "&lt;b&gt;&amp;&quot;quoted&quot; &apos;x&apos;&lt;/b&gt;"},
        {"&amp;", "&amp;amp;"},  // already an entity: still text
        {"a\x01z\x1b[2J\t\n\r\x7f", "a\\x01z\\x1b[2J\\x09\\x0a\\x0d\\x7f"},
        {std::string("A\0B", 3), "A\\x00B"},
        {std::string("\0", 1), "\\x00"},
        {"\xff\xfe broken \xc3", "\\xff\\xfe broken \\xc3"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},         // a surrogate
        {"\xc2\x85", "\\xc2\\x85"},                  // a C1 control
        {"\xef\xbf\xbe\xef\xbf\xbf", "\\xef\\xbf\\xbe\\xef\\xbf\\xbf"},  // U+FFFE U+FFFF
        {"ST\xe2\x80\xae" "0004", "ST\\xe2\\x80\\xae0004"},  // U+202E, the right-to-left override
        {"Samsung SSD 870 \xe2\x80\x94 \xc3\xa9t\xc3\xa9 \xf0\x9f\x92\xbe", "Samsung SSD 870 \xe2\x80\x94 \xc3\xa9t\xc3\xa9 \xf0\x9f\x92\xbe"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xml_text(c.in), c.out) << c.in;
}

TEST(XmlText, ACutCountsCharactersBeforeTheEntitiesAndEndsInAnEllipsis)
{
    const struct {
        std::string in;
        size_t max_chars;
        std::string out;
    } cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef\xe2\x80\xa6"},
        {"<<<<", 2, "&lt;&lt;\xe2\x80\xa6"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9\xe2\x80\xa6"},
        {"\x1b\x1b", 5, "\\x1b\\\xe2\x80\xa6"},  // the visible form is what is cut
        {"", 0, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xml_text(c.in, c.max_chars), c.out) << c.in << " / " << c.max_chars;
}

TEST(SvgNumber, ShortestFormWithAtMostTwoDecimals)
{
    const struct {
        double in;
        const char *out;
    } cases[] = {
        {0, "0"}, {12, "12"}, {12.5, "12.5"}, {0.126, "0.13"}, {-3.004, "-3"}, {-0.001, "0"},
        {1e9, "1000000000"}, {std::numeric_limits<double>::infinity(), "0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(svg_number(c.in), c.out) << c.in;
}

}  // namespace
