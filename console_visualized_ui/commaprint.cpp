// SPDX-License-Identifier: GPL-2.0-or-later
#include "commaprint.h"

#include "dp_assert.h"

// Formats a number from the end of buf backwards, lowest digit first: 1234567 becomes 1,234,567,
// and 0 still gets its digit.
char *commaprint(uint64_t n, char *buf, int size)
{
    DP_ASSERT(size >= 27);
    char *p = buf + size - 1;
    *p = '\0';
    for (int i = 0;; ++i) {
        if (i != 0 && i % 3 == 0)
            *--p = ',';
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
        if (n == 0)
            break;
    }
    return p;
}
