// SPDX-License-Identifier: GPL-2.0-or-later
// Internal invariants (memory exhaustion, a failing clock, a failing join...)
// stop the process with a diagnostic naming the condition, the source file,
// the line and the function. Unlike assert(), DP_ASSERT is never compiled out.
#pragma once

[[noreturn]] void dp_assert_fail(const char *condition, const char *file, int line,
                                 const char *function);

#define DP_ASSERT(condition)                                                   \
    ((condition) ? static_cast<void>(0)                                        \
                 : dp_assert_fail(#condition, __FILE__, __LINE__, __func__))
