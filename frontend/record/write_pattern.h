// SPDX-License-Identifier: GPL-2.0-or-later
// What a write test writes into each block: zeros, or the random pattern
// of a seed (libdiskprobe/pattern.h), by the names the command line and
// the report give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class WritePattern { zeros, random };

// "zeros", "random".
const char *write_pattern_name(WritePattern pattern);
std::optional<WritePattern> write_pattern_of(const std::string &name);

// A seed as the report keeps it: 16 hexadecimal digits (a JSON number
// loses the low bits of a 64-bit one in many readers).
std::string pattern_seed_text(uint64_t seed);
// The seed of such a text; none for anything else, or for 0 (no seed's).
std::optional<uint64_t> pattern_seed_parse(const std::string &text);
