// SPDX-License-Identifier: GPL-2.0-or-later
// The report folder: each test's files named DIR/NAME-YYYYMMDDTHHMMSSZ-TEST
// plus an extension (NAME the disk's kernel name, the time the test's start
// in UTC, TEST "read" or "write-zeros"), each written to a temporary file in
// DIR, flushed to the disk and renamed, so that a file under its final name
// is always whole, whenever the process dies.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "record/disk_record.h"
#include "record/verdict.h"

// Whether a report folder can be written to (an existing, writable folder);
// if not, the reason in *error ("/srv/r: No such file or directory").
bool report_dir_usable(const std::string &dir, std::string *error);

// "sdb-20261223T223344Z-read"
std::string report_file_stem(const DiskRecord &rec);

// Writes `path` by `body` through a temporary file beside it; false with
// the reason in *error, and then neither `path` nor a temporary is left.
bool report_file_write(const std::string &path, const std::function<bool(FILE *)> &body,
                       std::string *error);

struct ReportFiles {
    std::string base;       // DIR/STEM, or DIR/STEM-2 ... when that was taken
    std::string json;       // base + ".json"
    std::string badblocks;  // base + ".badblocks", ".partial.badblocks" for a test that did not cover its range
    std::string svg;        // base + ".svg", the surface picture
};

// The JSON report, the bad-block list and the surface picture of one test in
// dir; a name already taken by an earlier test's files gets a suffix "-2",
// "-3", ... The report is written last, so that a report's list and picture
// are there once the report is.
bool report_files_write(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                        uint64_t fs_block_bytes, ReportFiles *written, std::string *error);
