// SPDX-License-Identifier: GPL-2.0-or-later
// The report folder: each test's files named DIR/NAME-YYYYMMDDTHHMMSSZ-TEST
// plus an extension (NAME the disk's kernel name, the time the test's start
// in UTC, TEST "read" or "write-zeros"), written through the one atomic
// writer (base/atomic_file.h): whole or not at all, mode 0644 whatever the
// umask, never over another run's file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "record/disk_record.h"
#include "record/verdict.h"

// Whether a report folder can be written to (an existing, writable folder);
// if not, the reason in *error ("/srv/r: No such file or directory").
bool report_dir_usable(const std::string &dir, std::string *error);

// A disk's name or a test's as a part of a file name: letters, digits, '-',
// '_' and '.' kept, anything else (a '/' above all) made '_', and never
// empty, "." or "..", nor starting with a dot.
std::string report_file_name_part(const std::string &name);

// "sdb-20261223T223344Z-read"
std::string report_file_stem(const DiskRecord &rec);

struct ReportFiles {
    std::string base;       // DIR/STEM, or DIR/STEM-2 ... when that was taken
    std::string json;       // base + ".json"
    std::string badblocks;  // base + ".badblocks", ".partial.badblocks" for a test that did not cover its range
    std::string svg;        // base + ".svg", the surface picture
};

// Each JSON report is sealed with `seal` (writers/report_seal.h) where one
// is given.
class SealKey;

// The JSON report, the bad-block list and the surface picture of one test in
// dir; a stem of which any file is already there (an earlier run's, or one
// that starts in the same second) gets a suffix "-2", "-3", ... All three
// files are written before any gets its name, and they get their names all
// or none: a report always stands beside its own list and picture, the
// report's name taken last.
bool report_files_write(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                        uint64_t fs_block_bytes, ReportFiles *written, std::string *error,
                        const SealKey *seal = nullptr);

// A checkpoint of a running test: the first one takes a free stem for the
// report alone (as report_files_write does, never over another run's
// file), every later one replaces it, and the test's files at its end go
// under that same stem.
struct ReportCheckpoint {
    std::string base_name;  // the stem taken, within the folder; "" until the first checkpoint
};
bool report_checkpoint_write(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                             ReportCheckpoint *checkpoint, std::string *error, const SealKey *seal = nullptr);
// The picture and the report of a test already in the folder under
// base_name (as report_outputs_write gave it), written again over
// themselves for a verdict that changed after the test's end (its batch's
// comparison); the bad-block list does not depend on the verdict.
bool report_files_rewrite_verdict(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                                  const std::string &base_name, std::string *error,
                                  const SealKey *seal = nullptr);

// The test's files at its end over its checkpoint's name (a test without a
// checkpoint gets a free one): the list and the picture, then the report.
bool report_files_write_over_checkpoint(const std::string &dir, const DiskRecord &rec,
                                        const VerdictResult &verdict, uint64_t fs_block_bytes,
                                        const ReportCheckpoint &checkpoint, ReportFiles *written,
                                        std::string *error, const SealKey *seal = nullptr);
