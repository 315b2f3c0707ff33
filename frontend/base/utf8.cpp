// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/utf8.h"

// Decodes one UTF-8 sequence: the lead byte sets the length and the top bits, each continuation
// byte adds six bits, and the finished value is range-checked. at must be below text.size(), as
// the lead byte is read unchecked; on 0, *code_point is left untouched.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at, char32_t *code_point)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    std::size_t length;
    char32_t value;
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
    if (text.size() - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i) & 0x3f);
    }
    // The shortest form of each length; anything below it is overlong.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 80 80 passes the byte checks but decodes to 0, below 0x800 for length 3.
    if (value < smallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *code_point = value;
    return length;
}
