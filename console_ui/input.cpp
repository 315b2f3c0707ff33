// SPDX-License-Identifier: GPL-2.0-or-later
#include "input.h"

#include <cctype>
#include <climits>

namespace {

int skip_space(FILE *in)
{
    // An int, not a char, so that EOF stays distinct from every byte and isspace gets a value in
    // its range.
    int c;
    do
        c = std::getc(in);
    while (c != EOF && std::isspace(c));
    return c;
}

}  // namespace

bool input_read_int(FILE *in, int *value)
{
    int c = skip_space(in);
    bool negative = false;
    // The sign is consumed for good: "-x" fails with x left unread.
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = std::getc(in);
    }
    if (c == EOF || !std::isdigit(c)) {
        if (c != EOF)
            std::ungetc(c, in);
        return false;
    }
    // Accumulate towards the negative side, which holds INT_MIN as well.
    long long magnitude = 0;
    // After an overflow the remaining digits are still consumed, so they cannot answer the next
    // prompt. The limit is one above INT_MAX: 2147483648 passes here and is refused below unless a
    // minus sign made it INT_MIN.
    bool overflow = false;
    for (; c != EOF && std::isdigit(c); c = std::getc(in)) {
        if (!overflow)
            magnitude = magnitude * 10 + (c - '0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1)
            overflow = true;
    }
    if (c != EOF)
        std::ungetc(c, in);
    long long result = negative ? -magnitude : magnitude;
    if (overflow || result > INT_MAX || result < INT_MIN)
        return false;
    *value = static_cast<int>(result);
    return true;
}

int input_read_answer(FILE *in)
{
    int c = skip_space(in);
    return c == EOF ? 'n' : c;
}
