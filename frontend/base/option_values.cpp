// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/option_values.h"

#include <cstring>

#include "libdiskprobe.h"
#include "record/disk_record.h"

// Turns option text into values: numbers go through one digit-only reader, words through
// comparisons or a lookup. An output is written only once its text is accepted, so a refused
// argument leaves the caller's value as it was. The number reader gives no reason for a refusal;
// the option parsers calling it put one in *error that names what they accept.
bool option_parse_number(const char *text, uint64_t *value)
{
    if (*text == '\0')
        return false;
    uint64_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying, as unsigned overflow would wrap silently. With n at
        // 1844674407370955161 a digit 5 passes and gives exactly UINT64_MAX, while a digit 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    *value = n;
    return true;
}

bool option_parse_queue_depth(const char *arg, int *depth, std::string *error)
{
    if (std::strcmp(arg, "auto") == 0) {
        *depth = DP_QUEUE_AUTO;
        return true;
    }
    uint64_t n = 0;
    // The range is checked on the 64-bit number, before the cast to int: 4294967297 is refused
    // here, where a 32-bit int could have turned it into 1.
    if (!option_parse_number(arg, &n) || n < 1 || n > static_cast<uint64_t>(DP_QUEUE_DEPTH_MAX)) {
        *error = std::string("--queue-depth ") + arg + ": expected auto or a number from 1 to " +
                 std::to_string(DP_QUEUE_DEPTH_MAX);
        return false;
    }
    *depth = static_cast<int>(n);
    return true;
}

bool option_parse_max_errors(const char *arg, uint64_t *limit, std::string *error)
{
    uint64_t n = 0;
    if (!option_parse_number(arg, &n) || n == 0) {
        *error = std::string("--max-errors ") + arg + ": expected a number of failing blocks, 1 or more";
        return false;
    }
    *limit = n;
    return true;
}

bool option_parse_max_temp(const char *arg, int *celsius, std::string *error)
{
    uint64_t n = 0;
    if (!option_parse_number(arg, &n) || n < MAX_TEMP_MIN_C || n > MAX_TEMP_MAX_C) {
        *error = std::string("--max-temp ") + arg + ": expected degrees Celsius from " +
                 std::to_string(MAX_TEMP_MIN_C) + " to " + std::to_string(MAX_TEMP_MAX_C);
        return false;
    }
    *celsius = static_cast<int>(n);
    return true;
}

bool option_parse_narrow(const char *arg, uint64_t *limit, std::string *error)
{
    if (std::strcmp(arg, "all") == 0)
        *limit = NARROW_ALL;
    else if (std::strcmp(arg, "none") == 0)
        *limit = 0;
    else {
        *error = std::string("--narrow ") + arg + ": expected all or none";
        return false;
    }
    return true;
}

bool option_parse_pattern(const char *arg, WritePattern *pattern, std::string *error)
{
    // The lookup yields no value for a word it does not know, so it must be tested before it is
    // dereferenced.
    const std::optional<WritePattern> named = write_pattern_of(arg);
    if (!named) {
        *error = std::string("--pattern ") + arg + ": expected zeros or random";
        return false;
    }
    *pattern = *named;
    return true;
}

bool option_parse_folder(const char *option, const char *arg, std::string *dir, std::string *error)
{
    if (*arg == '\0') {
        *error = std::string("option '--") + option + "' needs a folder";
        return false;
    }
    *dir = arg;
    return true;
}
