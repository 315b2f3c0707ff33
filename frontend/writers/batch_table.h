// SPDX-License-Identifier: GPL-2.0-or-later
// The table after an unattended run of several disks: one row a disk, in
// command-line order, to compare the disks of a batch at a glance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct BatchRow {
    std::string device;  // as given on the command line
    std::optional<std::string> serial;
    std::string verdict;  // "healthy", ..., or "not tested"
    std::optional<double> bytes_per_second;  // none for a disk not tested
    uint64_t slow_blocks = 0;     // of 500 ms or more
    uint64_t failing_blocks = 0;  // failed or read back otherwise
    bool slower_than_batch = false;
};

// "Batch:" and the rows under a header, columns aligned, device-supplied
// text made safe for a terminal; the slower disks marked.
std::string batch_table_text(const std::vector<BatchRow> &rows);
