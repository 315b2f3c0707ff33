// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli's prompt answers read by hand from a byte buffer, as the
// program's reader is meant to read them from a stream: the reference that
// the input fuzzer and the random-stream test compare the program with.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

struct ReferenceInput {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    bool at_end() const { return pos >= size; }
    void skip_space()
    {
        while (!at_end() && std::isspace(data[pos]))
            ++pos;
    }

    // A number is optional sign then digits; its value is exact (the digits
    // are compared, not accumulated), and it counts only when it fits.
    bool read_int(int *value)
    {
        skip_space();
        bool negative = false;
        if (!at_end() && (data[pos] == '-' || data[pos] == '+')) {
            negative = data[pos] == '-';
            ++pos;
        }
        if (at_end() || !std::isdigit(data[pos]))
            return false;
        size_t start = pos;
        while (!at_end() && std::isdigit(data[pos]))
            ++pos;
        std::string digits(reinterpret_cast<const char *>(data) + start, pos - start);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        const std::string limit = negative ? "2147483648" : "2147483647";
        if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
            return false;
        long long magnitude = std::stoll(digits);
        *value = static_cast<int>(negative ? -magnitude : magnitude);
        return true;
    }

    int read_answer()
    {
        skip_space();
        return at_end() ? 'n' : data[pos++];
    }
};
