// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

// Writes the decimal digits of n, grouped by three with commas, at the end of
// buf (size bytes, terminator included) and returns the first character.
// The largest 64-bit value takes 26 characters and the terminator.
char *commaprint(uint64_t n, char *buf, int size);
