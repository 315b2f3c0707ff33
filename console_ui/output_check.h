// SPDX-License-Identifier: GPL-2.0-or-later
// Standard output that cannot be written (a full disk, /dev/full, a closed
// terminal) is reported on standard error and ends the program with a
// failure status, instead of a silent exit 0 with the results lost.
#pragma once

// Flushes standard output; false once a write to it has failed. Either
// thread may call it, one at a time (the worker's calls end before the join).
bool output_flush(void);

// Flushes, and exits with `status`; when the output was lost, says so on
// standard error and exits with 1 if `status` was 0.
[[noreturn]] void output_exit(int status);

// On the main thread: ends the program as output_exit(1) when the output
// has been lost.
void output_exit_if_lost(void);
