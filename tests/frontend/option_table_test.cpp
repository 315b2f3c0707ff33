// SPDX-License-Identifier: GPL-2.0-or-later
// The option table on a small program of its own: what the getopt walk made
// from the rows accepts, where the rows' mode rules refuse, the --help block
// the completion reads, and the faults a new row can bring.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/option_table.h"

namespace {

// Each row's mode set is checked against one of these; no row selects idle or lists it in its set,
// so the cases below use it for a mode in which a mode-bound option is refused.
enum class Mode { idle, scan, wipe };

// What the apply callbacks write to. Each command line gets a fresh one inside its Outcome, so
// nothing carries over between cases.
struct Parse {
    std::vector<Mode> modes;
    std::vector<std::string> levels;
    bool loud = false;
    std::string out;
};

// Returns true so that a row's callback can record its mode and accept in one expression. It
// appends instead of overwriting, so a mode applied twice would show up as two entries.
bool want(Parse *p, Mode mode)
{
    p->modes.push_back(mode);
    return true;
}

// The order of the rows matters: OptionsGiven has one flag per row by position, the first
// offending row supplies the refusal, and the help prints in this order. A row added or moved here
// changes the literals expected in the tests below.
const OptionRow<Parse> rows[] = {
    {.name = "scan",
     .help = "scan it",
     .apply = [](const char *, Parse *p, std::string *) { return want(p, Mode::scan); }},
    {.name = "wipe",
     .help = "wipe it",
     .apply = [](const char *, Parse *p, std::string *) { return want(p, Mode::wipe); }},
    {.name = "level",
     .short_name = 'l',
     .argument = OptionArgument::required,
     .metavar = "N",
     .help = "a level, given\nas often as wanted",
     .modes = mode_set(Mode::scan, Mode::wipe),
     .refusal = "--level needs --scan or --wipe",
     .apply = [](const char *arg, Parse *p, std::string *error) {
         // A callback refuses its argument by filling *error and returning false. The text becomes
         // the error of the whole parse, and the level is not stored.
         if (std::string(arg) == "bad") {
             *error = "--level bad: not a level";
             return false;
         }
         // Repeats accumulate in the order given, unlike --out, where a later value replaces the
         // earlier one.
         p->levels.emplace_back(arg);
         return true;
     }},
    {.name = "out",
     .argument = OptionArgument::required,
     .metavar = "A-VERY-LONG-FOLDER-NAME",
     .help = "where",
     .modes = mode_set(Mode::wipe),
     .refusal = "--out is only for --wipe",
     .apply = [](const char *arg, Parse *p, std::string *) {
         p->out = arg;
         return true;
     }},
    {.name = "loud",
     .short_name = 'v',
     .help = "say more",
     .needs = "out",
     .refusal = "--loud needs --out",
     .apply = [](const char *, Parse *p, std::string *) { return p->loud = true; }},
};

struct Outcome {
    bool ok = false;
    Parse parse;
    OptionsGiven given;
    std::vector<std::string> operands;
    std::string error;
};

// Takes the words by value because argv points into the strings themselves, and getopt wants
// pointers to mutable characters.
Outcome parse_words(std::vector<std::string> words)
{
    // The program name fills argv[0], which getopt skips. It has to go in before any pointer is
    // taken: inserting afterwards would move the strings and leave argv dangling.
    words.insert(words.begin(), "prog");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    // Ends argv with a null pointer as main's does. The argument count comes from words, so this
    // entry is not counted.
    argv.push_back(nullptr);
    Outcome o;
    o.ok = parse_option_table<Parse>(static_cast<int>(words.size()), argv.data(), rows, &o.parse,
                                     &o.given, &o.operands, &o.error);
    return o;
}

TEST(OptionTable, ShortAndLongFormsOfAnArgumentAndTheOperands)
{
    // "disk" stands between options, and the levels after it must still be parsed. The four
    // spellings of the argument are separate and attached, short and long.
    const Outcome o = parse_words({"--scan", "-l", "1", "disk", "-l2", "--level=3", "--level", "4"});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.parse.modes, std::vector<Mode>{Mode::scan});
    EXPECT_EQ(o.parse.levels, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(o.operands, std::vector<std::string>{"disk"});
    // One flag per row in table order: scan is row 0 and level is row 2. Four uses of level still
    // make a single true.
    EXPECT_EQ(o.given, (OptionsGiven{true, false, true, false, false}));
}

TEST(OptionTable, MisusedOptionsAndARowsOwnRefusal)
{
    const struct {
        std::vector<std::string> words;
        const char *error;
    } cases[] = {
        {{"-l"}, "option '-l' needs an argument"},
        {{"--level"}, "option '--level' needs an argument"},
        {{"--scan=1"}, "option '--scan=1' takes no argument"},
        {{"-x"}, "unknown option '-x'"},
        {{"-l", "bad"}, "--level bad: not a level"},
    };
    for (const auto &c : cases) {
        const Outcome o = parse_words(c.words);
        // No case here has an empty message, so the right side is false throughout and each parse
        // has to fail.
        EXPECT_EQ(o.ok, *c.error == '\0') << c.words.front();
        EXPECT_EQ(o.error, c.error) << c.words.front();
    }
}

TEST(OptionTable, TheFirstRowOutsideItsModesOrWithoutWhatItNeedsIsRefused)
{
    // The mode is given apart from the words, not derived from them: {"-l", "1"} names no mode,
    // yet is accepted with Mode::scan and refused with Mode::idle.
    const struct {
        std::vector<std::string> words;
        Mode mode;
        const char *error;  // "": accepted
    } cases[] = {
        {{"-l", "1"}, Mode::scan, ""},
        {{"-l", "1"}, Mode::idle, "--level needs --scan or --wipe"},
        {{"--out", "o"}, Mode::scan, "--out is only for --wipe"},
        {{"--out", "o", "-v"}, Mode::wipe, ""},
        {{"-v"}, Mode::wipe, "--loud needs --out"},
        // Table order, not command-line order, picks the message.
        {{"-v", "--out", "o", "-l", "1"}, Mode::idle, "--level needs --scan or --wipe"},
        {{}, Mode::idle, ""},
    };
    for (const auto &c : cases) {
        const Outcome o = parse_words(c.words);
        // Parsing succeeds even for the refused combinations; the mode and needs rules apply only
        // in check_option_modes, which reads the flags the parse left in given.
        ASSERT_TRUE(o.ok) << o.error;
        std::string error;
        EXPECT_EQ(check_option_modes<Parse>(rows, o.given, c.mode, &error), *c.error == '\0');
        EXPECT_EQ(error, c.error);
    }
}

std::string help_block(std::size_t column)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    print_option_table<Parse>(out, rows, column);
    // The stream has to be closed before text and size are read, since open_memstream brings them
    // up to date only on a flush or close. The buffer then belongs to the caller, hence the free
    // after the copy.
    std::fclose(out);
    std::string block(text, size);
    std::free(text);
    return block;
}

TEST(OptionTable, HelpLinesAlignAtTheColumnAndALongLabelGetsALineOfItsOwn)
{
    // "  -l, --level N" is 15 columns wide: at column 16 its text follows one
    // blank; at 15 no blank is left, and the text starts a line of its own.
    const struct {
        // The column counts the characters before the help text, so continuation lines get 16 or
        // 15 blanks. The --out label is 31 wide and overruns both.
        std::size_t column;
        const char *block;
    } cases[] = {
        {16,
         "  --scan        scan it\n"
         "  --wipe        wipe it\n"
         "  -l, --level N a level, given\n"
         "                as often as wanted\n"
         "  --out A-VERY-LONG-FOLDER-NAME\n"
         "                where\n"
         "  -v, --loud    say more\n"},
        {15,
         "  --scan       scan it\n"
         "  --wipe       wipe it\n"
         "  -l, --level N\n"
         "               a level, given\n"
         "               as often as wanted\n"
         "  --out A-VERY-LONG-FOLDER-NAME\n"
         "               where\n"
         "  -v, --loud   say more\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(help_block(c.column), c.block) << "column " << c.column;
}

TEST(OptionTable, RowsThatCannotWorkAreFound)
{
    using Row = OptionRow<Parse>;
    // Stands in as the callback because a row without one is itself a fault ("does nothing"),
    // which would get in the way of the fault a case is about.
    const auto noop = [](const char *, Parse *, std::string *) { return true; };
    const struct {
        std::vector<Row> rows;
        const char *fault;  // a part of it; "" for a sound table
    } cases[] = {
        {{{.name = "a", .apply = noop}, {.name = "b", .short_name = 'b', .apply = noop}}, ""},
        {{{.name = "a", .apply = noop}, {.name = "a", .apply = noop}}, "--a is in the table twice"},
        {{{.name = "a", .short_name = 'x', .apply = noop}, {.name = "b", .short_name = 'x', .apply = noop}},
         "-x is in the table twice"},
        {{{.name = "a", .modes = mode_set(Mode::scan), .apply = noop}}, "refused without a message"},
        {{{.name = "a", .needs = "zz", .refusal = "r", .apply = noop}}, "needs --zz, which is no option"},
        {{{.name = "a"}}, "--a does nothing"},
        {{{.name = "--a", .apply = noop}}, "starts with '-'"},
        {{{.name = "a", .argument = OptionArgument::required, .apply = noop}}, "does not say what follows"},
        {{{.name = "a", .metavar = "X", .apply = noop}}, "does not say what follows"},
    };
    for (const auto &c : cases) {
        const std::string fault = option_table_fault<Parse>(c.rows);
        if (*c.fault == '\0')
            EXPECT_EQ(fault, "");
        else
            EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
    // The table the other tests parse with has to be sound too.
    EXPECT_EQ(option_table_fault<Parse>(rows), "");
}

}  // namespace
