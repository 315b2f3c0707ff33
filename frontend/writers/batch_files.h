// SPDX-License-Identifier: GPL-2.0-or-later
// The batch's table kept beside its disks' reports, for scripts and
// spreadsheets: DIR/batch-YYYYMMDDTHHMMSSZ.json and .csv (the time the
// batch's first disk started, in UTC; no test name at the end, so that no
// glob of the reports, *-read.json, takes it for one), one entry a disk in
// command-line order with its serial, verdict, rate and failing blocks,
// whether it was compared with its batch and where its report is. Both go
// into the run's held report folder (base/held_folders.h) through the one
// atomic writer, together or not at all, never over another run's files (a
// stem that is taken gets "-2", "-3", ...).
#pragma once

#include <time.h>

#include <string>
#include <vector>

#include "writers/batch_table.h"

// One JSON object: {"batch_version": 1, "test": TEST, "disks": [...]}.
std::string batch_json_text(const std::vector<BatchRow> &rows, const std::string &test);
// A header line and a line a disk, RFC 4180: every line ends in CRLF, a
// field with a comma, a quote or a line break is quoted; a text field
// (device, model, serial...) that a spreadsheet would take for a formula
// (starting with =, +, -, @, a tab or a carriage return) starts with a '
// instead.
std::string batch_csv_text(const std::vector<BatchRow> &rows);

// "batch-20261223T223344Z"
std::string batch_file_stem(const timespec &started);

struct BatchFiles {
    std::string json;  // DIR/STEM.json, or DIR/STEM-2.json ... when that was taken
    std::string csv;
};

bool batch_files_write(const std::string &dir, const std::string &stem, const std::vector<BatchRow> &rows,
                       const std::string &test, BatchFiles *written, std::string *error);
