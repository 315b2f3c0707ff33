// SPDX-License-Identifier: GPL-2.0-or-later
// The command that takes up interrupted tests again, printed under their
// summaries: vardo-cli with the test, one --resume a kept report, a write's
// --destroy for each disk, and the options given that shape the test and
// its outputs (the read-back, queue depth, write cache, error limit,
// narrowing, SMART, bad-block unit, report and metrics folders), every word
// shell-quoted.
#pragma once

#include <string>
#include <vector>

#include "options.h"

struct ResumeTarget {
    std::string report;  // the kept report's path
    std::string device;  // the disk as the command line named it
};

std::string resume_command(const CliOptions &options, const std::vector<ResumeTarget> &targets);
