// SPDX-License-Identifier: GPL-2.0-or-later
// Levels, the default "[LEVEL] message" formatter and the stderr sink.
#include "libdiskprobe.h"

#include "context.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Filters messages by level and hands them to the context's callback. The default callback,
// installed by dp_init, builds the line on the heap, writes it to stderr and frees it. These names
// are indexed by level, so their order must follow the DP_LOG constants.
const char *const level_names[] = {"PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG"};

void report_forming_failure()
{
    // Written straight to the descriptor, with no allocation that could fail again.
    static const char text[] = "Forming log string fail\n";
    // Nothing more can be done about a failing write to stderr.
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
}

}  // namespace

const char *dp_log_level_name(int level)
{
    if (level < DP_LOG_PANIC || level > DP_LOG_DEBUG)
        return "UNKNOWN";
    return level_names[level];
}

int dp_log_get_level(void) { return dp_ctx_global->log_level; }

void dp_log_set_level(int level) { dp_ctx_global->log_level = level; }

void dp_log_set_callback(DP_LogCallback callback) { dp_ctx_global->log_callback = callback; }

void dp_log(int level, const char *fmt, ...)
{
    DP_LogCallback sink = dp_ctx_global->log_callback;
    // Higher numbers are less severe: with the level at DP_LOG_INFO, DP_LOG_DEBUG is dropped.
    if (sink == nullptr || level > dp_ctx_global->log_level)
        return;
    va_list args;
    va_start(args, fmt);
    sink(level, fmt, args);
    va_end(args);
}

char *dp_log_default_form_string(int level, const char *fmt, va_list args)
{
    char *message = nullptr;
    if (vasprintf(&message, fmt, args) < 0) {
        report_forming_failure();
        return nullptr;
    }
    char *line = nullptr;
    // The expanded message is passed as an argument, so a percent sign in it is not taken for a
    // format again.
    int r = asprintf(&line, "[%s] %s", dp_log_level_name(level), message);
    std::free(message);
    if (r < 0) {
        report_forming_failure();
        return nullptr;
    }
    return line;
}

void dp_log_default_func(int level, const char *fmt, va_list args)
{
    char *line = dp_log_default_form_string(level, fmt, args);
    if (line == nullptr)
        return;
    std::fputs(line, stderr);
    std::free(line);
}
