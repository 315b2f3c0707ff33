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
                                               : code_point == 0x7f || (code_point >= 0x80 && code_point <= 0x9f);
        if (length == 0 || control) {
            // A C1 control is escaped byte by byte, like a broken sequence.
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
