// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli_runner.h"

#include <cstdarg>
#include <cstdio>

#include "output_check.h"
#include "session/runner.h"

namespace {

void say_on_stdout(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    // A lost output is reported by the main loop's next prompt.
    (void)output_flush();
}

void report_open_failure(DP_Dev *) { say_on_stdout("Action init fail\n"); }

const RunnerHooks cli_hooks = {say_on_stdout, report_open_failure};

}  // namespace

int action_find_start_perform_until_interrupt(DP_Dev *dev, const char *action_name,
                                              DP_ProgressCb cb, void *callback_priv)
{
    return runner_run(&cli_hooks, dev, action_name, cb, callback_priv, nullptr);
}
