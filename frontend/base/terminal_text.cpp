// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/terminal_text.h"

#include <cstdio>
#include <cstring>

namespace {

void append_escaped(std::string &out, unsigned char byte)
{
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    out += hex;
}

// The length of the valid UTF-8 sequence that starts at p (at most `left`
// bytes), or 0 when it is not one: overlong forms, surrogates and code
// points above U+10FFFF are not.
size_t utf8_sequence_length(const unsigned char *p, size_t left, unsigned *code_point)
{
    const unsigned char lead = p[0];
    size_t length;
    unsigned value;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (left < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3f);
    }
    const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *code_point = value;
    return length;
}

std::string escaped_for_terminal(const char *text, bool keep_line_breaks)
{
    if (text == nullptr)
        return {};
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t left = std::strlen(text);
    std::string out;
    out.reserve(left);
    while (left > 0) {
        if (p[0] < 0x80) {
            const bool line_break = p[0] == '\n' || p[0] == '\t';
            if ((p[0] < 0x20 && !(keep_line_breaks && line_break)) || p[0] == 0x7f)
                append_escaped(out, p[0]);
            else
                out += static_cast<char>(p[0]);
            ++p;
            --left;
            continue;
        }
        unsigned code_point = 0;
        const size_t length = utf8_sequence_length(p, left, &code_point);
        if (length == 0 || (code_point >= 0x80 && code_point <= 0x9f)) {
            // A C1 control is escaped byte by byte, like a broken sequence.
            const size_t bytes = length == 0 ? 1 : length;
            for (size_t i = 0; i < bytes; ++i)
                append_escaped(out, p[i]);
            p += bytes;
            left -= bytes;
            continue;
        }
        out.append(reinterpret_cast<const char *>(p), length);
        p += length;
        left -= length;
    }
    return out;
}

}  // namespace

std::string terminal_safe(const char *text) { return escaped_for_terminal(text, false); }

std::string terminal_safe(const std::string &text) { return terminal_safe(text.c_str()); }

std::string terminal_safe_lines(const char *text) { return escaped_for_terminal(text, true); }
