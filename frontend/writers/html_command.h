// SPDX-License-Identifier: GPL-2.0-or-later
// `vardo-cli --html DIR`, and the pages at the end of a test with
// `--report DIR --html`: the folder's pages written (writers/html_files.h),
// where they are and each report not shown said, escaped, on `messages`.
#pragma once

#include <cstdio>
#include <string>

// Whether the index was written; "Pages: DIR/index.html (N reports)"
// unless quiet, and a line for each report not shown, on `messages`.
bool html_pages_say(const std::string &dir, bool quiet, FILE *messages);

// Status 0 when the index was written, else 1.
int html_command(const std::string &dir, FILE *messages);
