// SPDX-License-Identifier: GPL-2.0-or-later
// `vardo-cli --picture REPORT.json OUT.svg`: the surface picture of a kept
// report drawn again, after the test machine is gone.
#pragma once

#include <cstdio>
#include <string>

// Writes OUT through the atomic writer (a temporary beside it, renamed,
// mode 0644). Status 0, or 1 with the reason on `err` when the report cannot
// be read or is not a vardo report with cells, or OUT cannot be written: OUT
// names something other than a regular file (a device node, a FIFO, a
// symlink, a folder) or the report itself, or its folder cannot take it.
int picture_command(const std::string &report_path, const std::string &svg_path, FILE *err);
