// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/xml_text.h"

#include <cstdint>

#include "base/terminal_text.h"

namespace {

// terminal_safe() stops at a NUL byte, so the pieces between NULs go
// through it one by one.
std::string visible_form(std::string_view text)
{
    std::string out;
    size_t start = 0;
    // With <= a text that is empty or ends in NUL gets one last pass over an empty piece, which
    // then leaves through the break. The bytes a, NUL, b come out as a\x00b.
    while (start <= text.size()) {
        const size_t nul = text.find('\0', start);
        const size_t end = nul == std::string_view::npos ? text.size() : nul;
        out += terminal_safe(std::string(text.substr(start, end - start)));
        if (nul == std::string_view::npos)
            break;
        out += "\\x00";
        start = nul + 1;
    }
    return out;
}

// U+FFFE and U+FFFF are valid UTF-8 but not XML characters.
std::string without_nonxml_characters(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        // The length test comes before the later bytes are looked at, so a sequence at the very
        // end is not read past.
        if (byte(i) == 0xef && i + 2 < text.size() && byte(i + 1) == 0xbf &&
            (byte(i + 2) == 0xbe || byte(i + 2) == 0xbf)) {
            out += byte(i + 2) == 0xbe ? "\\xef\\xbf\\xbe" : "\\xef\\xbf\\xbf";
            // Together with the loop's own step this passes all three bytes.
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Cuts valid UTF-8 after max_chars characters, "…" marking the cut.
std::string cut(const std::string &text, size_t max_chars)
{
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80)
            continue;  // a continuation byte
        // Tested before counting, and only at the first byte of a character, so no character is
        // split. With a limit of 3, "abc" stays whole and "abcd" becomes "abc…".
        if (chars == max_chars)
            return text.substr(0, i) + "\u2026";
        ++chars;
    }
    return text;
}

}  // namespace

std::string xml_text(std::string_view text, size_t max_chars)
{
    // The order matters: cutting after the escapes makes the limit count what is seen, and cutting
    // before the entities keeps one from being split.
    const std::string visible = cut(without_nonxml_characters(visible_form(text)), max_chars);
    std::string out;
    out.reserve(visible.size());
    // Going byte by byte is enough, since no byte of a multi-byte UTF-8 character equals one of
    // these ASCII characters.
    for (const char c : visible) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}
