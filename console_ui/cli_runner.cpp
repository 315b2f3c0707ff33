// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli_runner.h"

#include <cstdarg>
#include <cstdio>

#include "base/terminal_text.h"
#include "output_check.h"
#include "session/runner.h"

namespace {

// The argument list is consumed once by vprintf, and the flush afterwards sends each message out
// at once, even into a pipe or a file.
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

// Both strings are escaped; the temporary strings behind the c_str() pointers last until the call
// has returned.
void report_lock_refusal(DP_Dev *dev, const char *reason)
{
    say_on_stdout("%s not tested: %s\n", terminal_safe(dev->dev_path).c_str(),
                  terminal_safe(reason).c_str());
}

// Filled by position, so the order must follow the members of RunnerHooks.
const RunnerHooks cli_hooks = {say_on_stdout, report_open_failure, report_lock_refusal};

}  // namespace

int action_find_start_perform_until_interrupt(DP_Dev *dev, const char *action_name,
                                              DP_ProgressCb cb, void *callback_priv)
{
    return runner_run(&cli_hooks, dev, action_name, cb, callback_priv, nullptr);
}
