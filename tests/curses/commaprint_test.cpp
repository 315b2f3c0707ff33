// SPDX-License-Identifier: GPL-2.0-or-later
#include "commaprint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct Case {
    uint64_t n;
    const char *text;
};

TEST(Commaprint, GroupsDigitsByThree)
{
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {65536, "65,536"},
        {100000, "100,000"},
        {1000000, "1,000,000"},
        {8192, "8,192"},
        {UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const Case &c : cases) {
        // Even the longest row needs only 27 bytes, so no text can start at buf[0]: "0" must give
        // buf + 28, which a left-aligned result would fail.
        char buf[30];
        const char *p = commaprint(c.n, buf, sizeof buf);
        EXPECT_STREQ(p, c.text) << c.n;
        // The text ends at the buffer's end, so p points inside buf.
        EXPECT_EQ(p + std::string(c.text).size() + 1, buf + sizeof buf) << c.n;
    }
}

TEST(Commaprint, LargestValueFitsInTwentySevenBytes)
{
    // UINT64_MAX has 20 digits, which take 6 commas and a terminating NUL: exactly 27 bytes, so
    // the text must start at buf itself.
    char buf[27];
    EXPECT_EQ(commaprint(UINT64_MAX, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "18,446,744,073,709,551,615");
}

}  // namespace
