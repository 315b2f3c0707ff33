// SPDX-License-Identifier: GPL-2.0-or-later
// The prompt answers of vardo-cli come from one stream of tokens; these cases
// pin down what counts as a number, what stays unread after it, and which
// input is unreadable (so that the program stops with status 1 rather than
// act on a wrapped or made-up value).
#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "input.h"

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

// fmemopen reads straight from the string, which must outlive the stream.
unique_file stream_over(std::string &text)
{
    FILE *f = fmemopen(text.data(), text.size(), "r");
    if (f == nullptr)
        ADD_FAILURE() << "fmemopen failed";
    return unique_file(f);
}

std::string rest_of(FILE *f)
{
    std::string rest;
    for (int c; (c = std::getc(f)) != EOF;)
        rest.push_back(static_cast<char>(c));
    return rest;
}

struct IntCase {
    const char *input;
    bool readable;
    int value;         // when readable
    const char *rest;  // what the next read would start at, when readable
};

const IntCase int_cases[] = {
    {"0", true, 0, ""},
    {"3\n", true, 3, "\n"},
    {"  \n\t\n 42 ", true, 42, " "},
    {"+7\n", true, 7, "\n"},
    {"-1\n", true, -1, "\n"},
    {"007", true, 7, ""},
    {"2147483647\n", true, INT_MAX, "\n"},
    {"-2147483648\n", true, INT_MIN, "\n"},
    {"2 0\n", true, 2, " 0\n"},
    {"12abc", true, 12, "abc"},
    {"0x10", true, 0, "x10"},
    // does not fit in an int, in either direction
    {"2147483648", false, 0, nullptr},
    {"-2147483649", false, 0, nullptr},
    {"99999999999", false, 0, nullptr},
    {"-99999999999", false, 0, nullptr},
    // beyond 64 bits as well: the accumulation itself must not wrap around
    {"18446744073709551617", false, 0, nullptr},
    {"99999999999999999999999999999999999999", false, 0, nullptr},
    // not a number at all
    {"", false, 0, nullptr},
    {"   \n\n", false, 0, nullptr},
    {"abc", false, 0, nullptr},
    {"y", false, 0, nullptr},
    {"-", false, 0, nullptr},
    {"+", false, 0, nullptr},
    {"- 5", false, 0, nullptr},
    {"--5", false, 0, nullptr},
};

TEST(InputReadInt, TableOfInputs)
{
    for (const IntCase &c : int_cases) {
        SCOPED_TRACE(std::string("input \"") + c.input + "\"");
        std::string text = c.input;
        unique_file f = stream_over(text);
        ASSERT_NE(f, nullptr);
        int value = 12345;
        bool ok = input_read_int(f.get(), &value);
        ASSERT_EQ(ok, c.readable);
        if (c.readable) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(rest_of(f.get()), c.rest);
        }
    }
}

TEST(InputReadInt, NumbersOnOneLineAndOnSeparateLinesReadAlike)
{
    for (const char *input : {"2 0\n1 -1\n", "2\n0\n1\n-1\n", "2 0 1 -1"}) {
        SCOPED_TRACE(input);
        std::string text = input;
        unique_file f = stream_over(text);
        ASSERT_NE(f, nullptr);
        int a = 9, b = 9, c = 9, d = 9, e = 9;
        ASSERT_TRUE(input_read_int(f.get(), &a));
        ASSERT_TRUE(input_read_int(f.get(), &b));
        ASSERT_TRUE(input_read_int(f.get(), &c));
        ASSERT_TRUE(input_read_int(f.get(), &d));
        EXPECT_EQ(a, 2);
        EXPECT_EQ(b, 0);
        EXPECT_EQ(c, 1);
        EXPECT_EQ(d, -1);
        EXPECT_FALSE(input_read_int(f.get(), &e));  // end of input
    }
}

struct AnswerCase {
    const char *input;
    int answer;
    const char *rest;
};

const AnswerCase answer_cases[] = {
    {"y", 'y', ""},
    {"y\n", 'y', "\n"},
    {" \n\t y\n", 'y', "\n"},
    {"Y\n", 'Y', "\n"},
    {"n\n", 'n', "\n"},
    {"yes\n2\n", 'y', "es\n2\n"},
    {"1\n", '1', "\n"},
    {"", 'n', ""},
    {"  \n\n", 'n', ""},
};

TEST(InputReadAnswer, OneCharacterAfterWhiteSpaceTheRestUnread)
{
    for (const AnswerCase &c : answer_cases) {
        SCOPED_TRACE(std::string("input \"") + c.input + "\"");
        std::string text = c.input;
        unique_file f = stream_over(text);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(input_read_answer(f.get()), c.answer);
        EXPECT_EQ(rest_of(f.get()), c.rest);
    }
}

// The whole dialogue of a write test answered "yes": the letters left over
// are what the next action prompt reads, and they are not a number.
TEST(InputDialogue, LeftoverLettersOfYesAreUnreadableAsTheNextAction)
{
    std::string text = "3 0\nyes\n0\n";
    unique_file f = stream_over(text);
    ASSERT_NE(f, nullptr);
    int action = -1, device = -1, next = -1;
    ASSERT_TRUE(input_read_int(f.get(), &action));
    ASSERT_TRUE(input_read_int(f.get(), &device));
    EXPECT_EQ(action, 3);
    EXPECT_EQ(device, 0);
    EXPECT_EQ(input_read_answer(f.get()), 'y');
    EXPECT_FALSE(input_read_int(f.get(), &next));
}

}  // namespace
