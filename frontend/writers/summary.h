// SPDX-License-Identifier: GPL-2.0-or-later
// The end-of-run summary of one disk's test for a person: a writer over the
// test record and its verdict.
#pragma once

#include <string>

#include "record/disk_record.h"
#include "record/verdict.h"

// How many failing blocks and slowest blocks the summary lists.
constexpr size_t SUMMARY_FAILING_SHOWN = 20;
constexpr size_t SUMMARY_SLOWEST_SHOWN = 5;

// Device and model, test, blocks tested of total, time, average MB/s,
// counts per time class, the first failing blocks with offset, LBA and
// error, the slowest blocks, and the verdict with its reasons; lines end in
// '\n'. Device-supplied text is made safe for a terminal.
std::string summary_text(const DiskRecord &rec, const VerdictResult &verdict);

// The summary of a disk that was not tested, with the reason.
std::string summary_not_tested_text(const std::string &path, const std::string &test,
                                    const std::string &reason);
