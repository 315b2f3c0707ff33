// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <cstdarg>

struct rwtest_render_priv;

// The test screen of the read test in progress, or null: where log_cb shows
// library messages.
extern std::atomic<rwtest_render_priv *> render_ctx_global;

// The library's log sink: the message area of the test screen while a read
// test runs, an "Internal message" box otherwise. Any thread may call it.
void log_cb(int level, const char *fmt, va_list args);
