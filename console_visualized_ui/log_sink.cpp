// SPDX-License-Identifier: GPL-2.0-or-later
#include "log_sink.h"

#include <cstdlib>

#include "dp_assert.h"
#include "libdiskprobe.h"
#include "menus.h"
#include "screen_lock.h"
#include "screen_text.h"
#include "shell.h"
#include "surface_screen.h"

std::atomic<rwtest_render_priv *> render_ctx_global{nullptr};

void log_cb(int level, const char *fmt, va_list args)
{
    char *msg = dp_log_default_form_string(level, fmt, args);
    DP_ASSERT(msg != nullptr);
    // Messages name devices and carry what the kernel said.
    const std::string shown = screen_lines(msg);
    std::free(msg);
    ScreenGuard guard(screen_lock());
    rwtest_render_priv *rp = render_ctx_global.load(std::memory_order_acquire);
    if (rp != nullptr) {
        surface_screen_log(rp, shown.c_str());
        doupdate();
    } else {
        message_box("Internal message", shown.c_str());
        // Over a write test's screen, or under the next menu.
        repaint_under_box();
    }
}
