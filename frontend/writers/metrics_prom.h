// SPDX-License-Identifier: GPL-2.0-or-later
// The latest result of every disk and test on this machine as Prometheus
// metrics, in DIR/vardo.prom for node_exporter's textfile collector: each
// series labelled with the disk's kernel name (`device`, as node_exporter's
// own disk metrics name it), `model`, `serial` and `test`; the drive's SMART
// counters where the record holds a reading.
//
// A disk and test replaces the series of the same test of the disk with the
// same kernel name or the same serial (a disk that moved from sdb to sdc, or
// a new disk in the old one's place); the series of every other disk and
// test in the file are kept.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "writers/prom_text.h"
#include "record/disk_record.h"
#include "record/verdict.h"

constexpr const char METRICS_FILE_NAME[] = "vardo.prom";
// An existing metrics file larger than this is no file of ours (a few
// kilobytes per disk and test): refused rather than read.
constexpr size_t METRICS_FILE_MAX_BYTES = 16u << 20;
// How long the folder's lock is waited for: another run holds it for the
// moment of its own merge.
constexpr int METRICS_LOCK_WAIT_MS = 10000;

// The series of one test of one disk.
std::vector<PromFamily> metrics_families(const DiskRecord &rec, const VerdictResult &verdict);

// The text of a metrics file that held old_text, with this disk and test's
// series replaced. dropped_lines, when not null, gets the number of lines of
// old_text that were not metrics and are left out.
std::string metrics_merge(std::string_view old_text, const DiskRecord &rec,
                          const VerdictResult &verdict, size_t *dropped_lines = nullptr);

// "" when DIR is a folder this process can write the metrics file into,
// else the reason, for a check before any test starts.
std::string metrics_dir_problem(const std::string &dir);

// Merges this disk and test into DIR/vardo.prom: under an exclusive lock on
// DIR (two runs on one machine do not lose each other's disks), waited for
// at most lock_wait_ms and not at all once give_up() holds; the old file
// read only when it is a regular file of at most METRICS_FILE_MAX_BYTES (a
// symlink, a FIFO or a device there is refused); the new one written
// through the atomic writer, mode 0644 (node_exporter does not run as
// root), so the collector never reads half of it. Returns "" or what failed
// ("cannot write DIR/...: reason"); the old file then stays as it was.
std::string metrics_update(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                           size_t *dropped_lines = nullptr, const std::function<bool()> &give_up = {},
                           int lock_wait_ms = METRICS_LOCK_WAIT_MS);
