// SPDX-License-Identifier: GPL-2.0-or-later
// One run of smartctl: found on PATH, no shell, in a process group of its
// own at the ordinary priority, its output read up to a bound and the whole
// group killed at a deadline. The one way vardo starts an outside program.
#pragma once

#include <string>
#include <vector>

struct SmartctlRun {
    bool completed = false;  // it started and ended by itself before the deadline
    std::string failure;     // why not: "smartctl not found", "smartctl timed out", ...
    std::string output;      // standard output, at most the run's output limit
    bool timed_out = false;  // still running at the deadline: killed
    bool cut = false;        // it printed more than the limit: stopped there, output holds the limit
    int exit_status = 0;     // when completed
};

// smartctl's JSON for one disk is some tens of KiB; anything past this is
// not smartctl.
constexpr size_t SMARTCTL_OUTPUT_LIMIT_BYTES = 8u << 20;

// `smartctl ARGS... DEVICE`; a device path that starts with a dash is passed
// as "./-..." so that smartctl cannot read it as an option. A smartctl that
// prints more than output_limit bytes is stopped there (cut, not completed).
SmartctlRun smartctl_run(const std::vector<std::string> &args, const std::string &device, int timeout_ms,
                         size_t output_limit = SMARTCTL_OUTPUT_LIMIT_BYTES);
