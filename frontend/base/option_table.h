// SPDX-License-Identifier: GPL-2.0-or-later
// A program's options as one table: each row is an option, the modes it is
// allowed in, the message that refuses it elsewhere, its --help lines and
// what it does to the program's parse. The getopt_long tables, the option
// block of --help (which the bash completion reads) and the checks of which
// option goes with which mode are all made from it, so that adding an option
// is adding a row.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "base/option_scan.h"

enum class OptionArgument {
    none,      // --quiet
    required,  // --report DIR, --report=DIR
    // Takes no argument itself, but --help names the operands it needs
    // after it (--picture REPORT.json OUT.svg).
    operands,
};

// A set of a program's modes, one bit per enumerator of its mode enum.
using ModeSet = unsigned;

template <typename Mode>
constexpr ModeSet mode_bit(Mode mode)
{
    return ModeSet{1} << static_cast<unsigned>(mode);
}

template <typename Mode, typename... More>
constexpr ModeSet mode_set(Mode mode, More... more)
{
    return (mode_bit(mode) | ... | mode_bit(more));
}

// Parse is the program's own state while parsing (its options and the modes
// asked for); apply runs once for every time the option is given, in
// command-line order, with arg null when it takes none.
template <typename Parse>
struct OptionRow {
    const char *name;         // long name, without "--"
    char short_name = '\0';   // '\0': none
    OptionArgument argument = OptionArgument::none;
    const char *metavar = nullptr;  // its argument's or operands' name in --help
    const char *help = "";    // its --help text, '\n' between lines, without indent
    ModeSet modes = 0;        // the modes it is allowed in; 0: every mode
    const char *needs = nullptr;    // another row's name that must be given with it
    const char *refusal = nullptr;  // why it is refused outside modes or without needs
    bool (*apply)(const char *arg, Parse *parse, std::string *error) = nullptr;
};

// The rows every program has, for a Parse with bool fields help and version:
// they win over everything else on the command line.
template <typename Parse>
inline constexpr OptionRow<Parse> help_option_row = {
    .name = "help",
    .short_name = 'h',
    .help = "show this help and exit",
    .apply = [](const char *, Parse *parse, std::string *) { return parse->help = true; },
};
template <typename Parse>
inline constexpr OptionRow<Parse> version_option_row = {
    .name = "version",
    .short_name = 'V',
    .help = "show the version and exit",
    .apply = [](const char *, Parse *parse, std::string *) { return parse->version = true; },
};

// "PROGRAM, VARDO rev. R" for --version.
void print_program_version(FILE *out, const char *program);
// "PROGRAM: REASON" and a pointer to PROGRAM --help.
void print_usage_error(FILE *out, const char *program, const std::string &reason);

// Which rows the command line gave, by index.
using OptionsGiven = std::vector<bool>;

// "  -q, --quiet" and its help text, the text from column `column` on; a
// label too long for that column gets a line of its own.
void print_option_entry(FILE *out, char short_name, const char *name, const char *metavar,
                        const char *help, std::size_t column);

// getopt_long's ids for the rows: 256 + the row's index, so that a value
// below 256 in optopt is always a short option.
inline constexpr int option_row_id_base = 256;

template <typename Parse>
void print_option_table(FILE *out, std::span<const OptionRow<Parse>> rows, std::size_t column)
{
    for (const OptionRow<Parse> &row : rows)
        print_option_entry(out, row.short_name, row.name, row.metavar, row.help, column);
}

// Walks argv with getopt_long over the rows, applying each option given;
// the other words go to *operands in order. False with *error set on an
// unknown or misused option, or what a row's apply said.
template <typename Parse>
bool parse_option_table(int argc, char *const argv[], std::span<const OptionRow<Parse>> rows,
                        Parse *parse, OptionsGiven *given, std::vector<std::string> *operands,
                        std::string *error)
{
    std::vector<option> long_options;
    std::string short_options = ":";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool takes = rows[i].argument == OptionArgument::required;
        long_options.push_back({rows[i].name, takes ? required_argument : no_argument, nullptr,
                                option_row_id_base + static_cast<int>(i)});
        if (rows[i].short_name != '\0') {
            short_options += rows[i].short_name;
            if (takes)
                short_options += ':';
        }
    }
    long_options.push_back({nullptr, 0, nullptr, 0});
    given->assign(rows.size(), false);

    const auto row_of = [&](int id) -> std::size_t {
        if (id >= option_row_id_base)
            return static_cast<std::size_t>(id - option_row_id_base);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].short_name == id)
                return i;
        return rows.size();
    };
    const OptionHandler handle = [&](int id, const char *arg, std::string *why) {
        const std::size_t i = row_of(id);
        if (i >= rows.size() || rows[i].apply == nullptr) {
            *why = "internal error: option " + std::to_string(id) + " has no handler";
            return false;
        }
        (*given)[i] = true;
        return rows[i].apply(arg, parse, why);
    };
    return option_scan(argc, argv, short_options.c_str(), long_options.data(), handle, operands,
                       error);
}

// The first row, in table order, given outside its modes or without the row
// it needs: false with its refusal in *error.
template <typename Parse, typename Mode>
bool check_option_modes(std::span<const OptionRow<Parse>> rows, const OptionsGiven &given,
                        Mode mode, std::string *error)
{
    const auto was_given = [&](const char *name) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (std::string(rows[i].name) == name)
                return bool(given[i]);
        return false;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!given[i])
            continue;
        const bool mode_ok = rows[i].modes == 0 || (rows[i].modes & mode_bit(mode)) != 0;
        const bool needs_ok = rows[i].needs == nullptr || was_given(rows[i].needs);
        if (!mode_ok || !needs_ok) {
            *error = rows[i].refusal;
            return false;
        }
    }
    return true;
}

// A row that cannot work: a name given twice, a short name given twice, a
// restriction without a refusal, a needs naming no row, no apply. "" when
// the table is sound; for the tests of each program's table.
template <typename Parse>
std::string option_table_fault(std::span<const OptionRow<Parse>> rows)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const OptionRow<Parse> &row = rows[i];
        const std::string name = row.name;
        if (name.empty() || name.front() == '-')
            return "a row's name is empty or starts with '-'";
        if (row.apply == nullptr)
            return "--" + name + " does nothing";
        if ((row.modes != 0 || row.needs != nullptr) && row.refusal == nullptr)
            return "--" + name + " is refused without a message";
        if ((row.argument == OptionArgument::none) != (row.metavar == nullptr))
            return "--" + name + "'s help does not say what follows it";
        bool needs_found = row.needs == nullptr;
        for (std::size_t j = 0; j < rows.size(); ++j) {
            if (j != i && name == rows[j].name)
                return "--" + name + " is in the table twice";
            if (j != i && row.short_name != '\0' && row.short_name == rows[j].short_name)
                return std::string("-") + row.short_name + " is in the table twice";
            if (row.needs != nullptr && std::string(row.needs) == rows[j].name)
                needs_found = true;
        }
        if (!needs_found)
            return "--" + name + " needs --" + row.needs + ", which is no option";
    }
    return "";
}
