// SPDX-License-Identifier: GPL-2.0-or-later
// A kept JSON report read back into a test record and its verdict: the
// disk, the range, the figures (blocks, classes, time, failing and slowest
// blocks, each failing block's sectors and the narrowing's own figures),
// the surface cells, the verdict and its reasons as the report
// says them. The error list is never held as JSON: each entry is checked
// and dropped as it is read, the first million failing transfers kept as
// the record's runs, so that memory stays bounded whatever the file holds
// (a list can be millions long, and the picture needs only the cells and
// the counts). What the report does not hold stays empty: the latency
// histogram, the SMART readings. Any input gives a record or a reason,
// never a crash.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "base/atomic_file.h"
#include "record/disk_record.h"
#include "record/verdict.h"

// From the regular file at `path` (*identity, when not null, gets its
// device and inode); false with the reason in *error ("PATH: ...").
// `rec` is a fresh record.
bool report_load(const std::string &path, DiskRecord &rec, VerdictResult &verdict, std::string *error,
                 FileIdentity *identity = nullptr);
// Bytes of the file as the loader reads them, every one once and in order.
using ByteObserver = std::function<void(const char *bytes, size_t n)>;
// From a stream, each byte read (to the stream's end) handed to `observe`
// as well, for a check of the very bytes that were parsed; *error without
// the path. *details, when not null, gets what the report says besides
// the record (writers/report_details.h).
struct ReportDetails;
bool report_load_stream(FILE *in, DiskRecord &rec, VerdictResult &verdict, std::string *error,
                        const ByteObserver &observe, ReportDetails *details = nullptr);
// From the text of one report.
bool report_load_text(const std::string &text, DiskRecord &rec, VerdictResult &verdict, std::string *error);
