// SPDX-License-Identifier: GPL-2.0-or-later
// The outputs of a test's record that an unattended run's options ask for:
// the report as a JSON line on standard output (--json), the report files
// in a folder (--report DIR, with the bad-block list in --fs-block-size
// units), SMART around the surface test (unless --no-smart), and the
// Prometheus metrics file (--metrics DIR).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "writers/badblocks_list.h"
#include "writers/report_files.h"
#include "record/smart_snapshot.h"
#include "record/disk_record.h"
#include "record/verdict.h"
#include "writers/report_seal.h"

struct ReportOutputs {
    bool json_lines = false;  // each report as one line on standard output
    std::string dir;          // "" keeps no files
    uint64_t fs_block_bytes = FS_BLOCK_BYTES_DEFAULT;
    bool smart = true;        // read SMART before and after
    std::string metrics_dir;  // "" writes no metrics file
    const SealKey *seal = nullptr;  // seals each JSON report (file and line); null: unsealed
};

// SMART before the test: a reading, or none with the reason when the
// options skip it. Any thread; it may take up to SMARTCTL_TIMEOUT_MS.
SmartReading report_smart_before(const ReportOutputs &outputs, const std::string &device);
// SMART after the test into the record's member: read again only when the
// first reading was taken (a drive that did not answer is not asked twice).
SmartRecord report_smart_after(const ReportOutputs &outputs, const std::string &device,
                               SmartReading before);

// Writes the JSON line and the files the options ask for, and says where
// the files are ("Report: PATH") or why they are not on `messages`. Safe
// to call from several disks' threads: JSON lines never interleave. False
// when an output could not be written; one that fails leaves the others
// written. `stop`, when not null, is the run's interrupt: once set, the
// metrics file is not waited for when another process holds its lock. The
// report files go over the test's checkpoint when it has one; the stem
// they took within the folder into *report_base_name when not null.
bool report_outputs_write(const ReportOutputs &outputs, const DiskRecord &rec,
                          const VerdictResult &verdict, FILE *messages,
                          const std::atomic<int> *stop = nullptr,
                          const ReportCheckpoint *checkpoint = nullptr,
                          std::string *report_base_name = nullptr);
