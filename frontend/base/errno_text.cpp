// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/errno_text.h"

#include <cstring>

std::string errno_text(int err)
{
    char buffer[256];
    // GNU strerror_r: returns either buffer or a static text of its own.
    return ::strerror_r(err, buffer, sizeof buffer);
}

std::string errno_text(const std::string &what, int err) { return what + ": " + errno_text(err); }
