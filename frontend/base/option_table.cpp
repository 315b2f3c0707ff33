// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/option_table.h"

#include <cstring>

#include "base/terminal_text.h"
#include "base/version.h"

void print_program_version(FILE *out, const char *program)
{
    std::fprintf(out, "%s, VARDO rev. %s\n", program, VARDO_REVISION);
}

// Only the reason goes through terminal_safe; the program's name is printed as given.
void print_usage_error(FILE *out, const char *program, const std::string &reason)
{
    // The reason quotes what was typed, which a terminal must not obey.
    std::fprintf(out, "%s: %s\nTry '%s --help' for more information.\n", program, terminal_safe(reason).c_str(),
                 program);
}

// The text column counts from 0 and the label needs a space after it: "  -q, --quiet" has 13
// characters, so column 14 keeps the help on the same line and column 13 moves it to the next.
// Without a short name the long one starts right after the two spaces.
void print_option_entry(FILE *out, char short_name, const char *name, const char *metavar,
                        const char *help, std::size_t column)
{
    std::string label = "  ";
    if (short_name != '\0')
        label += std::string("-") + short_name + ", ";
    label += std::string("--") + name;
    if (metavar != nullptr)
        label += std::string(" ") + metavar;
    // At least one space between the label and its text.
    if (label.size() + 1 > column)
        label.append(1, '\n').append(column, ' ');
    else
        label.resize(column, ' ');

    const std::string indent(column, ' ');
    std::string text = label;
    // Ends at the line without a '\n' after it, so an empty help still finishes the label's line.
    for (const char *line = help;;) {
        const char *end = std::strchr(line, '\n');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - line)
                                                  : std::strlen(line);
        text.append(line, length);
        text += '\n';
        if (end == nullptr)
            break;
        line = end + 1;
        // Added only when another line follows; the first is already placed by the label's
        // padding.
        text += indent;
    }
    std::fputs(text.c_str(), out);
}
