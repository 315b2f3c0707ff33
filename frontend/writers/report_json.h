// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON report of one test of one disk (docs/report.md): a writer over the
// test record and its verdict.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "record/disk_record.h"
#include "record/verdict.h"

class SealKey;

// 2: "seconds" and "finished" cover the read-back too, "verify", each
// failing block's "phase", the device's "wwn"; "state", "stop_reason",
// "runs", "latency_histogram", "longest_no_answer".
constexpr int REPORT_VERSION = 2;
// The oldest version the loader (--picture) still reads.
constexpr int REPORT_VERSION_OLDEST_READ = 1;

// Every key of the report but the surface cells and "errors", in the
// report's order. The cells and the errors are written one by one after
// it, so that a disk with a hundred thousand failing blocks never has them
// all in memory as JSON.
nlohmann::ordered_json report_json_head(const DiskRecord &rec, const VerdictResult &verdict);

// The whole report as one line of JSON, without a newline; false on a write
// error. Text that is not valid UTF-8 (a drive's model) is written with
// U+FFFD in place of the bad bytes.
bool report_json_write(FILE *out, const DiskRecord &rec, const VerdictResult &verdict);
// The same for a file: sealed with `seal` (writers/report_seal.h) as its
// last member, unsealed when it is null.
bool report_json_write_sealed(FILE *out, const DiskRecord &rec, const VerdictResult &verdict, const SealKey *seal);
// The same as a string.
std::string report_json_text(const DiskRecord &rec, const VerdictResult &verdict);
