// SPDX-License-Identifier: GPL-2.0-or-later
// Printing to standard output or standard error that may meet a closed pipe
// (`| head`), a full disk or a terminal gone away. The first failed write
// stops the printing to that stream, never the run: the tests, the report
// files and the metrics go on, and the run's end says once what stopped
// (on standard error, if that still works) and fails its status. SIGPIPE
// is ignored by the program, so that such a write fails with EPIPE instead
// of killing it. Any thread; stdio locks each stream.
#pragma once

#include <cstdio>
#include <string>

// False once printing to stream has stopped.
bool printing_goes_on(FILE *stream);
// Flushes stream: false, and the printing to stdout or stderr stopped with
// the error kept, when a write to it has failed.
bool printed(FILE *stream);
// printed(), after writes to stream of which one failed with write_errno
// (0: none failed): that error is the one kept.
bool printed_after(FILE *stream, int write_errno);
// text written (unless the printing has stopped) and flushed; printed().
bool print_text(FILE *stream, const std::string &text);
// The errno that stopped the printing to stdout or stderr; 0 while it goes on.
int printing_stopped_by(FILE *stream);
