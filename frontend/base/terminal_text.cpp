// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/terminal_text.h"

#include <cstdio>
#include <string_view>

#include "base/utf8.h"

namespace {

void append_escaped(std::string &out, unsigned char byte)
{
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    out += hex;
}

// The C1 controls, and the Unicode marks that reorder the text around them
// (U+061C, U+200E/U+200F, the embeddings and overrides U+202A..U+202E, the
// isolates U+2066..U+2069): a model or path holding U+202E shows its
// tail reversed, other text than it is.
bool escaped_code_point(char32_t code_point)
{
    return (code_point >= 0x80 && code_point <= 0x9f) || code_point == 0x61c || code_point == 0x200e ||
           code_point == 0x200f || (code_point >= 0x202a && code_point <= 0x202e) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

std::string escaped_for_terminal(const char *text, bool keep_line_breaks)
{
    if (text == nullptr)
        return {};
    const std::string_view in = text;
    std::string out;
    out.reserve(in.size());
    for (size_t at = 0; at < in.size();) {
        char32_t code_point = 0;
        const size_t length = utf8_sequence_length(in, at, &code_point);
        const bool line_break = code_point == '\n' || code_point == '\t';
        const bool control = code_point < 0x20 ? !(keep_line_breaks && line_break)
                                               : code_point == 0x7f || escaped_code_point(code_point);
        if (length == 0 || control) {
            // Escaped byte by byte, like a broken sequence.
            const size_t bytes = length == 0 ? 1 : length;
            for (size_t i = 0; i < bytes; ++i)
                append_escaped(out, static_cast<unsigned char>(in[at + i]));
            at += bytes;
            continue;
        }
        out.append(in.substr(at, length));
        at += length;
    }
    return out;
}

}  // namespace

std::string terminal_safe(const char *text) { return escaped_for_terminal(text, false); }

std::string terminal_safe(const std::string &text) { return terminal_safe(text.c_str()); }

std::string terminal_safe_lines(const char *text) { return escaped_for_terminal(text, true); }
