// SPDX-License-Identifier: GPL-2.0-or-later
// A disk's page: one kept report shown whole. The verdict and its
// reasons; how it was run (depth, engine, write cache, pattern, range);
// the surface picture; the rate along the disk; the block-time histogram
// with the time classes; the failing blocks and sectors (LBAs in the
// device's own sectors, with their phase); SMART before and after side by
// side with the changed attributes marked; the temperature where the
// report has a series; each run of a resumed test; the slowest blocks.
// The same section, shortened to what one printed sheet holds, follows the
// batch table on the folder's index.
#pragma once

#include <string>

#include "record/disk_record.h"
#include "record/verdict.h"
#include "writers/report_details.h"
#include "writers/report_seal.h"

// A report as a page shows it.
struct ShownReport {
    std::string file;  // its name in the folder: "sdb-20261223T223344Z-read.json"
    std::string page;  // its page's name: "sdb-20261223T223344Z-read.html"
    DiskRecord rec;
    VerdictResult verdict;
    ReportDetails details;
    SealState seal = SealState::unsealed;
    // The page's name without ".html": letters, digits, '-', '_' and '.'
    // only, the ids of its elements on the index.
    std::string anchor;
};

// Rows of the failing-block table shown at most; the rest is counted.
constexpr size_t HTML_FAILURE_ROWS_MAX = 1000;

// The disk's section: whole (its own page) or `brief` (on the index:
// the verdict, how it was run, the picture and the rate).
std::string html_disk_section(const ShownReport &report, bool brief);
// The disk's own page, a whole document; `index` is the index's name, for
// the link back.
std::string html_disk_page(const ShownReport &report, const std::string &index);

// "14.0 TB" (decimal, as drives are sold), "512 B".
std::string html_size_text(uint64_t bytes);
// "1 h 02 min", "3.4 s".
std::string html_duration_text(double seconds);
