#include "log_sink.h"

#include <cstdlib>

#include "dp_assert.h"
#include "libdiskprobe.h"
#include "menus.h"
#include "screen_lock.h"
#include "test_screen.h"

std::atomic<rwtest_render_priv *> render_ctx_global{nullptr};

void log_cb(int level, const char *fmt, va_list args)
{
    char *msg = dp_log_default_form_string(level, fmt, args);
    DP_ASSERT(msg != nullptr);
    {
        ScreenGuard guard(screen_lock());
        rwtest_render_priv *rp = render_ctx_global.load(std::memory_order_acquire);
        if (rp != nullptr) {
            waddstr(rp->w_log.get(), msg);
            wrefresh(rp->w_log.get());
        } else {
            message_box("Internal message", msg);
        }
    }
    std::free(msg);
}
