// SPDX-License-Identifier: GPL-2.0-or-later
// Descriptors 0, 1 and 2 open before anything else is: a program started
// with one of them closed would otherwise get it back from its next open,
// and the disk under test would receive the program's text as data.
#pragma once

// Opens /dev/null on each of 0, 1 and 2 that is closed. Call it first in
// main(). False when /dev/null cannot be opened (the program should then end).
bool standard_fds_ensure_open(void);
