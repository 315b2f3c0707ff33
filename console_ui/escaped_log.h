// SPDX-License-Identifier: GPL-2.0-or-later
// The library's messages on standard error, escaped for the terminal: they
// name disks by the path the command line or the kernel gave.
#pragma once

#include <cstdarg>

// A DP_LogCallback.
void log_escaped_to_stderr(int level, const char *fmt, va_list args);
