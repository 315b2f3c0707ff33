// SPDX-License-Identifier: GPL-2.0-or-later
// The table after an unattended run of several disks: one row a disk, in
// command-line order, to compare the disks of a batch at a glance; after a
// disk's figures, whether it was slower than its batch, or why it was not
// compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct BatchRow {
    std::string device{};  // as given on the command line
    std::optional<std::string> serial{};
    std::string verdict{};  // "healthy", ..., or "not tested"
    std::optional<double> bytes_per_second{};  // none for a disk not tested
    uint64_t slow_blocks = 0;     // of 500 ms or more
    uint64_t failing_blocks = 0;  // failed or read back otherwise
    bool slower_than_batch = false;
    bool by_size = false;      // no model known: compared with the disks of its size alone
    std::string not_compared{};  // why it was not compared with a batch; "" when it was or was not tested
    // What the batch files give beside the table's figures.
    std::string model{};  // "" when unknown
    std::optional<std::string> wwn{};
    uint64_t capacity_bytes = 0;
    std::string report{};      // its report's file name in the report folder; "" when none was kept
    std::string not_tested{};  // why it was not tested
};

// "Batch:" and the rows under a header, columns aligned, device-supplied
// text made safe for a terminal; the slower disks marked.
std::string batch_table_text(const std::vector<BatchRow> &rows);
