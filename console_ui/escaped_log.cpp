// SPDX-License-Identifier: GPL-2.0-or-later
#include "escaped_log.h"

#include <cstdio>
#include <cstdlib>

#include "base/terminal_text.h"
#include "libdiskprobe.h"

void log_escaped_to_stderr(int level, const char *fmt, va_list args)
{
    // The formatted line is a heap string owned here; escaping it after formatting covers the
    // substituted arguments too.
    char *line = dp_log_default_form_string(level, fmt, args);
    if (line == nullptr)
        return;
    std::fputs(terminal_safe_lines(line).c_str(), stderr);
    std::free(line);
}
