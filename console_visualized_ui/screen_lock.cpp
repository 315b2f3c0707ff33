// SPDX-License-Identifier: GPL-2.0-or-later
#include "screen_lock.h"

// Hands every caller the same mutex, constructed on first use.
std::mutex &screen_lock(void)
{
    static std::mutex lock;
    return lock;
}
