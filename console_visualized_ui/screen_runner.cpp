// SPDX-License-Identifier: GPL-2.0-or-later
#include "screen_runner.h"

#include <cstdarg>
#include <string>

#include "base/terminal_text.h"
#include "curses_api.h"
#include "menus.h"
#include "session/runner.h"
#include "screen_lock.h"

namespace {

// Shown at the screen's next refresh.
void say_on_screen(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    {
        // The inner block releases the lock as soon as the text is in stdscr. There is no refresh
        // here, so a later one has to bring it to the terminal.
        ScreenGuard guard(screen_lock());
        vw_printw(stdscr, fmt, args);
    }
    va_end(args);
}

void report_open_failure(DP_Dev *)
{
    // Held until message_box returns, so other threads' drawing waits behind the box. The mutex is
    // not recursive: message_box must not take it again.
    ScreenGuard guard(screen_lock());
    message_box("Error", "Action init fail. Please check privileges, possibly switch to root.");
}

void report_lock_refusal(DP_Dev *dev, const char *reason)
{
    const std::string text = terminal_safe(dev->dev_path) + " not tested: " + terminal_safe(reason) + ".";
    ScreenGuard guard(screen_lock());
    message_box("Error", text.c_str());
}

// Filled by position, so the order here must follow the members of RunnerHooks.
const RunnerHooks screen_hooks = {say_on_screen, report_open_failure, report_lock_refusal};

}  // namespace

int action_find_start_perform_until_interrupt(DP_Dev *dev, const char *action_name,
                                              DP_ProgressCb cb, void *callback_priv,
                                              int *interrupted)
{
    return runner_run(&screen_hooks, dev, action_name, cb, callback_priv, interrupted);
}
