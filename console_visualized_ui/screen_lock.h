// SPDX-License-Identifier: GPL-2.0-or-later
// Curses is not thread-safe. While a test screen exists three threads draw:
// the render thread, the worker (library messages) and the main thread (the
// runner's messages, the outcome). Every screen update made while a test
// screen exists holds this one lock.
#pragma once

#include <mutex>

std::mutex &screen_lock(void);

using ScreenGuard = std::lock_guard<std::mutex>;
