// SPDX-License-Identifier: GPL-2.0-or-later
// A kept JSON report read back into a test record and its verdict: the
// disk, the range, the figures (blocks, classes, time, failing and slowest
// blocks), the surface cells, the verdict and its reasons as the report
// says them. What the report does not hold stays empty: the latency
// histogram, the SMART readings.
#pragma once

#include <string>

#include "record/disk_record.h"
#include "record/verdict.h"

// From the file at `path`; false with the reason in *error ("PATH: ...").
// `rec` is a fresh record.
bool report_load(const std::string &path, DiskRecord &rec, VerdictResult &verdict, std::string *error);
// From the text of one report.
bool report_load_text(const std::string &text, DiskRecord &rec, VerdictResult &verdict, std::string *error);
