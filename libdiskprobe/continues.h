// SPDX-License-Identifier: GPL-2.0-or-later
// Counting the continues of the process (SIGCONT after a stop: Ctrl+Z and
// fg, or SIGSTOP and SIGCONT from outside), so that the block loop can
// tell a block whose time spans a stop.
#pragma once

// Installs the counting SIGCONT handler once per process (SA_RESTART),
// chained to the handler that was there before. 0, or 1 when sigaction fails.
int continues_install(void);

// How many continues the handler has seen so far; any thread may call it.
unsigned continues_seen(void);
