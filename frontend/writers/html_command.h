// SPDX-License-Identifier: GPL-2.0-or-later
// `vardo-cli --html DIR`, and the pages at the end of a test with
// `--report DIR --html`: the folder's pages written (writers/html_files.h),
// where they are and each report not shown said, escaped, on `messages`.
#pragma once

#include <cstdio>
#include <set>
#include <string>

// Whether the index was written; "Pages: DIR/index.html (N reports)"
// unless quiet, and a line for each report not shown, on `messages`.
// `this_run`: the reports (file names in DIR) of the run that asks.
bool html_pages_say(const std::string &dir, bool quiet, FILE *messages, const std::set<std::string> &this_run = {});

// Status 0 when the index was written, else 1.
int html_command(const std::string &dir, FILE *messages);
