// SPDX-License-Identifier: GPL-2.0-or-later
#include "screen_text.h"

#include <cwchar>

#include "base/terminal_text.h"

namespace {

const char *const ellipsis = "...";
// Must equal the width of the ellipsis, since cut_to_columns reserves this many columns for it.
constexpr int ellipsis_columns = 3;

struct Character {
    size_t bytes;
    int columns;
};

// The character at p: its length in bytes and the columns it takes. A byte
// that is no character of the locale takes one column.
Character character_at(const char *p, const char *end)
{
    std::mbstate_t state{};
    wchar_t wc;
    const size_t n = std::mbrtowc(&wc, p, end - p, &state);
    // Zero is an embedded NUL, -1 an invalid sequence, -2 one cut off by the end. Stepping one
    // byte keeps the callers' loops moving.
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2))
        return {1, 1};
    // wcwidth gives -1 for an unprintable character; it counts as 0 here, like a combining mark.
    const int w = wcwidth(wc);
    return {n, w > 0 ? w : 0};
}

}  // namespace

std::string screen_line(const char *text) { return terminal_safe(text); }

std::string screen_lines(const char *text)
{
    const std::string all(text);
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t end = all.find('\n', start);
        // On the last piece the npos count means "to the end of the string".
        out += terminal_safe(all.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return out;
        out += '\n';
        start = end + 1;
    }
}

int text_columns(const std::string &text)
{
    int columns = 0;
    const char *end = text.data() + text.size();
    for (const char *p = text.data(); p < end;) {
        const Character c = character_at(p, end);
        columns += c.columns;
        p += c.bytes;
    }
    return columns;
}

std::string cut_to_columns(const std::string &text, int columns)
{
    if (text_columns(text) <= columns)
        return text;
    // No room for text beside the dots: 2 columns give "..", 0 or fewer an empty string.
    if (columns <= ellipsis_columns)
        return std::string(ellipsis, columns > 0 ? columns : 0);
    const int keep = columns - ellipsis_columns;
    const char *begin = text.data();
    const char *end = begin + text.size();
    const char *p = begin;
    for (int used = 0; p < end;) {
        const Character c = character_at(p, end);
        // A wide character that would cross the limit is dropped whole, so the result can be one
        // column short.
        if (used + c.columns > keep)
            break;
        used += c.columns;
        p += c.bytes;
    }
    return std::string(begin, p) + ellipsis;
}
