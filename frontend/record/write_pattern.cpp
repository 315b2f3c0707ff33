// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/write_pattern.h"

#include <cinttypes>
#include <cstdio>

// Turns write patterns and seeds into text and back; each parser accepts only the exact spelling
// its writer gives and answers nullopt otherwise.
const char *write_pattern_name(WritePattern pattern)
{
    return pattern == WritePattern::random ? "random" : "zeros";
}

std::optional<WritePattern> write_pattern_of(const std::string &name)
{
    if (name == "zeros")
        return WritePattern::zeros;
    if (name == "random")
        return WritePattern::random;
    return std::nullopt;
}

std::string pattern_seed_text(uint64_t seed)
{
    // Sixteen digits and the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, seed);
    return text;
}

std::optional<uint64_t> pattern_seed_parse(const std::string &text)
{
    if (text.size() != 16)
        return std::nullopt;
    uint64_t seed = 0;
    for (char c : text) {
        // Uppercase A-F gives -1 and is refused, as the writer prints lowercase.
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return std::nullopt;
        // Highest digit first: after "1f" the seed is 1 << 4 | 15 = 31.
        seed = seed << 4 | static_cast<uint64_t>(digit);
    }
    // set_pattern in disk_session.cpp takes 0 as not chosen yet and draws a new seed.
    if (seed == 0)
        return std::nullopt;
    return seed;
}
