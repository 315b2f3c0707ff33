// SPDX-License-Identifier: GPL-2.0-or-later
// The values of the test options both programs take, parsed in one place so
// that vardo-cli and vardo-curses accept and refuse the same words with the
// same reasons. Each returns false with the reason in *error (one line,
// naming the option and what was typed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "record/write_pattern.h"

// A decimal number of at most 64 bits, digits only.
bool option_parse_number(const char *text, uint64_t *value);
// --queue-depth N|auto: 1..DP_QUEUE_DEPTH_MAX, or DP_QUEUE_AUTO for auto.
bool option_parse_queue_depth(const char *arg, int *depth, std::string *error);
// --max-errors N: 1 or more failing blocks.
bool option_parse_max_errors(const char *arg, uint64_t *limit, std::string *error);
// --max-temp C: the temperature a test pauses at, MAX_TEMP_MIN_C to
// MAX_TEMP_MAX_C degrees Celsius: below any drive's idle temperature a test
// would never go on, above the drives' own limits a pause protects nothing.
constexpr int MAX_TEMP_MIN_C = 30;
constexpr int MAX_TEMP_MAX_C = 100;
bool option_parse_max_temp(const char *arg, int *celsius, std::string *error);
// --narrow all|none: NARROW_ALL or 0 failing blocks read again sector by sector.
bool option_parse_narrow(const char *arg, uint64_t *limit, std::string *error);
// --pattern zeros|random: what a write test writes.
bool option_parse_pattern(const char *arg, WritePattern *pattern, std::string *error);
// A folder's option (--report, --metrics): an empty name would mean the
// working folder by accident.
bool option_parse_folder(const char *option, const char *arg, std::string *dir, std::string *error);
