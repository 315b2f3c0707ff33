// SPDX-License-Identifier: GPL-2.0-or-later
// The text exposition format: label values escaped and read back, damaged
// lines of an existing file dropped alone, samples given to their families.
#include <gtest/gtest.h>

#include "writers/prom_text.h"

namespace {

// One row of a table test: raw is the label value as a program holds it, escaped is the text
// expected between the quotes of a written line, and name is printed on a failure to tell which
// row broke.
struct EscapeCase {
    const char *name;
    std::string raw;
    std::string escaped;
};

TEST(PromText, LabelValuesAreEscapedAndReadBack)
{
    const EscapeCase cases[] = {
        {"plain", "WDC WD40EFRX-68N", "WDC WD40EFRX-68N"},
        {"quote", "Disk \"Pro\"", "Disk \\\"Pro\\\""},
        {"backslash", "C:\\drive\\", "C:\\\\drive\\\\"},
        {"backslash_before_quote", "a\\\"b", "a\\\\\\\"b"},
        {"newline", "two\nlines", "two\\nlines"},
        {"utf8_kept", "K\xC3\xB8" "benhavn \xE2\x82\xAC", "K\xC3\xB8" "benhavn \xE2\x82\xAC"},
        {"tab_kept", "a\tb", "a\tb"},
    };
    for (const EscapeCase &c : cases) {
        EXPECT_EQ(prom_escape_label_value(c.raw), c.escaped) << c.name;
        // Built from the expected text, not from the function's result, so the parser is tested
        // even where the escaper is wrong.
        const std::string line = "m{model=\"" + c.escaped + "\"} 1\n";
        const PromText parsed = prom_parse(line);
        // These three stop the test on failure because the lines below index the first family and
        // its first sample.
        ASSERT_EQ(parsed.dropped_lines, 0u) << c.name;
        ASSERT_EQ(parsed.families.size(), 1u) << c.name;
        ASSERT_EQ(parsed.families[0].samples.size(), 1u) << c.name;
        EXPECT_EQ(*prom_label(parsed.families[0].samples[0], "model"), c.raw) << c.name;
        // The line has no # TYPE or # HELP, so this also holds the writer to adding neither for a
        // family that came without them.
        EXPECT_EQ(prom_render(parsed.families), line) << c.name;
    }
}

TEST(PromText, BytesThatAreNotUtf8BecomeTheReplacementCharacter)
{
    const std::string fffd = "\xEF\xBF\xBD";
    // One replacement character stands for each rejected byte, not for each broken sequence: the
    // cut-off E2 82 gives two, the surrogate ED A0 80 gives three.
    const EscapeCase cases[] = {
        {"lone_continuation", "a\x80z", "a" + fffd + "z"},
        {"latin1_byte", "caf\xE9", "caf" + fffd},
        {"truncated_sequence", "x\xE2\x82", "x" + fffd + fffd},
        {"overlong_slash", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"beyond_u10ffff", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    };
    // Only the escaping direction is tested, as the replaced bytes can't be got back from the
    // text.
    for (const EscapeCase &c : cases)
        EXPECT_EQ(prom_escape_label_value(c.raw), c.escaped) << c.name;
}

TEST(PromText, DamagedLinesAreDroppedAndTheRestKept)
{
    const char *damaged[] = {
        "m{device=\"sdb} 1",           // no closing quote
        "m{device=\"a\\tb\"} 1",       // an escape the format does not know
        "m{device=\"sdb\" test=\"read\"} 1",  // no comma between labels
        "m{1device=\"sdb\"} 1",        // label name starts with a digit
        "m{device=\"sdb\"} one",       // not a number
        "m{device=\"sdb\"}",           // no value
        "m 1 2 3",                     // something after the timestamp
        "m 1 1.5",                     // a timestamp is an integer
        "9m 1",                        // metric name starts with a digit
        "# TYPE m sometype",           // no such type
        "# HELP m bad \\escape",       // unknown escape in the help text
    };
    for (const char *line : damaged) {
        // The damaged line sits between two samples of one family. The sample after it shows that
        // parsing picks up again at the next newline, so an unclosed quote, for instance, must not
        // swallow the following line.
        const std::string text = std::string("# TYPE good gauge\ngood{a=\"x\"} 7\n") + line +
                                 "\ngood{a=\"y\"} 8\n";
        const PromText parsed = prom_parse(text);
        EXPECT_EQ(parsed.dropped_lines, 1u) << line;
        ASSERT_FALSE(parsed.families.empty()) << line;
        ASSERT_EQ(parsed.families[0].name, "good") << line;
        ASSERT_EQ(parsed.families[0].samples.size(), 2u) << line;
        // The value is compared as text, in the form it had in the file.
        EXPECT_EQ(parsed.families[0].samples[1].value, "8") << line;
    }
}

TEST(PromText, AcceptsWhatTheFormatAllows)
{
    const char *fine[] = {
        "m 1",
        "m{} 1",
        "m{a=\"1\",} 1",  // trailing comma
        "m { a = \"1\" , b=\"\" } 1",
        "m{a=\"1\"} -2.5e-3",
        "m{a=\"1\"} +Inf",
        "m{a=\"1\"} -Inf",
        "m{a=\"1\"} NaN",
        "m{a=\"1\"} 12 1700000000000",
        "name:with_colon 1",
        "# a plain comment",
        "   ",
    };
    // Only the count of dropped lines is looked at. Blank lines and plain comments must not count
    // as dropped either.
    for (const char *line : fine)
        EXPECT_EQ(prom_parse(std::string(line) + "\n").dropped_lines, 0u) << line;
}

TEST(PromText, SummarySamplesJoinTheirFamily)
{
    const std::string text =
        "# HELP s Block time.\n# TYPE s summary\n"
        "s{quantile=\"0.5\"} 0.1\ns_sum 4\ns_count 9\n"
        "# TYPE g gauge\ng_sum 3\n"  // a gauge has no _sum: its own family
        "# HELP h Help with a \\\\ and a \\n.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n";
    const PromText parsed = prom_parse(text);
    ASSERT_EQ(parsed.dropped_lines, 0u);
    // Four, in order of first appearance: s, g, g_sum and h. The # TYPE line of g makes a family
    // though no sample ever joins it.
    ASSERT_EQ(parsed.families.size(), 4u);
    EXPECT_EQ(parsed.families[0].name, "s");
    EXPECT_EQ(parsed.families[0].samples.size(), 3u);
    EXPECT_EQ(parsed.families[1].name, "g");
    EXPECT_TRUE(parsed.families[1].samples.empty());
    EXPECT_EQ(parsed.families[2].name, "g_sum");
    EXPECT_EQ(parsed.families[3].help, "Help with a \\ and a \n.");
    EXPECT_EQ(parsed.families[3].samples.size(), 2u);
    // Rendering drops the empty family and gives back the rest unchanged.
    std::string expected = text;
    // 15 is the length of that line with its newline. The g_sum sample stays, now with no # TYPE
    // above it.
    expected.erase(expected.find("# TYPE g gauge\n"), 15);
    EXPECT_EQ(prom_render(parsed.families), expected);
}

TEST(PromText, ValuesReadBackExactly)
{
    // The largest 64-bit value, 2^64 - 1. Passing it through a double would round it to
    // 18446744073709551616, so integers need their own path.
    EXPECT_EQ(prom_value(uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(prom_value(0.999), "0.999");
    EXPECT_EQ(prom_value(1766529224.25), "1766529224.25");
    EXPECT_EQ(prom_value(0.0), "0");
    EXPECT_EQ(prom_value(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(prom_value(std::numeric_limits<double>::infinity()), "+Inf");
    // One third has no finite decimal form; a print cut to six digits, 0.333333, would read back
    // as another double.
    const double third = 1.0 / 3.0;
    EXPECT_EQ(std::stod(prom_value(third)), third);
}

}  // namespace
