// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/shell_quote.h"

#include <cstdio>

#include "base/terminal_text.h"

namespace {

// Picks the plainest quoting that keeps a word intact: none, single quotes, or escapes when the
// terminal filter would alter the text. The order matters, as each form is tried only after the
// simpler one was ruled out.
bool bare(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("_./:=@%+,-").find(c) != std::string::npos;
}

// A quote cannot be escaped inside single quotes, so it closes them, adds \' and reopens: it's
// becomes 'it'\''s'.
std::string single_quoted(const std::string &text)
{
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

std::string ansi_c_quoted(const std::string &text)
{
    std::string word = "$'";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            word += '\\';
            word += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            word += hex;
        } else {
            word += c;
        }
    }
    return word + "'";
}

}  // namespace

std::string shell_word(const std::string &text)
{
    // Empty text must not count as bare, or the argument would vanish from the command line; it
    // comes out as ''.
    bool all_bare = !text.empty();
    for (char c : text)
        all_bare = all_bare && bare(c);
    if (all_bare)
        return text;
    if (terminal_safe(text) == text)
        return single_quoted(text);
    return ansi_c_quoted(text);
}
