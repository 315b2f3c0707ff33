// SPDX-License-Identifier: GPL-2.0-or-later
// A file of /proc read whole, up to a bound: the kernel makes its text at
// each read, so it is read in pieces until the end rather than sized first.
#pragma once

#include <cstddef>
#include <string>

// The text of the file at `path`, at most max_bytes of it; "" when it
// cannot be opened. Links are not followed.
std::string proc_text(const std::string &path, size_t max_bytes);
