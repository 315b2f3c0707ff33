// SPDX-License-Identifier: GPL-2.0-or-later
#include "dp_assert.h"

#include <cstdio>
#include <cstdlib>

// Prints a failed invariant to stderr, with the program's name and its place in the source, then
// aborts, so control never returns to the failed DP_ASSERT.
extern "C" const char *program_invocation_short_name;

void dp_assert_fail(const char *condition, const char *file, int line, const char *function)
{
    std::fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n",
                 program_invocation_short_name, file, line, function, condition);
    std::fflush(stderr);
    std::abort();
}
