// SPDX-License-Identifier: GPL-2.0-or-later
// The SMART report a menu shows: smartctl's own printed text for one disk,
// through the one runner of smartctl (record/smartctl_run.h): no shell, at
// the ordinary priority, bounded in time and size.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "record/smart_snapshot.h"
#include "record/smartctl_run.h"

struct SmartMenuReport {
    // What smartctl printed on its standard output, unchanged (not yet made
    // safe for a terminal); none when it printed nothing or did not run.
    std::optional<std::string> text;
    // Why the report is missing or incomplete where smartctl itself cannot
    // say so: it did not end in time, or printed more than the bound ("" for
    // a report as smartctl gave it, or none from a smartctl that is missing
    // or printed nothing, which the menus show as they always have).
    std::string trouble;
};

// `smartctl OPTIONS... DEVICE`, whatever its exit status (a bit mask of
// findings). Blocks the calling thread up to timeout_ms.
SmartMenuReport smart_menu_report(const std::vector<std::string> &options, const std::string &device,
                                  int timeout_ms = SMARTCTL_TIMEOUT_MS,
                                  size_t output_limit = SMARTCTL_OUTPUT_LIMIT_BYTES);
