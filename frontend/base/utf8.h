// SPDX-License-Identifier: GPL-2.0-or-later
// Well-formed UTF-8 (RFC 3629), the one check every writer of device text
// uses: the terminal's escaping and the Prometheus label values.
#pragma once

#include <cstddef>
#include <string_view>

// The length of the well-formed UTF-8 sequence that starts at text[at], 1
// for an ASCII byte, 0 when the bytes there are not one: a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate or
// a code point above U+10FFFF. *code_point gets the decoded value.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at, char32_t *code_point);
