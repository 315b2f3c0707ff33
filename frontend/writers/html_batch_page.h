// SPDX-License-Identifier: GPL-2.0-or-later
// The folder's index page: one row a report, newest first (device, model,
// serial, size, test and phases, the verdict in colour and in words with
// its reasons, MB/s, slow and failing blocks, the highest temperature, the
// SMART counters that rose), sortable by any column; the median rate of
// each batch (the disks of one test, model and size, as the run's own
// batch comparison groups them) and the disks slower than half of it;
// then each disk's brief section, a printed sheet each. Reports that
// could not be shown are listed with the reason.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "writers/html_disk_page.h"

// One report's row: its figures, taken from the record so that the whole
// record need not stay in memory for the index.
struct HtmlIndexRow {
    std::string file, page, anchor;
    std::string device, model, serial;
    uint64_t capacity_bytes = 0;
    std::string test;  // "read", "write-zeros + read-back"
    std::string phases;
    std::string started;  // ISO 8601, UTC
    double started_s = 0;
    std::string verdict;
    std::vector<std::string> reasons;
    double mb_per_s = 0;
    double pass_seconds = 0;
    bool complete = false;
    uint64_t slow_blocks = 0, failing_blocks = 0;
    std::optional<double> temperature_max;
    // Each counter that rose: its title ("current pending sectors (ATA
    // attribute 197)") and the change ("ata_197: 0 → 8").
    std::vector<std::pair<std::string, std::string>> smart_rose;
    bool sealed = false;
    bool this_run = false;  // one of the reports of the run that writes the pages
    std::string section;    // the disk's brief section, HTML; "" where the index leaves it out
};

HtmlIndexRow html_index_row(const ShownReport &report);

// A report of the folder that could not be shown, and why.
struct HtmlRefusal {
    std::string file;
    std::string reason;
};

// The index page: the rows as given (the caller orders them), the
// refusals after them. `title` names the folder; `seal_unchecked`, when
// not empty, says why no report's seal could be checked.
std::string html_batch_page(const std::string &title, const std::vector<HtmlIndexRow> &rows,
                            const std::vector<HtmlRefusal> &refused, const std::string &seal_unchecked = "");
// The same page handed out part by part (false from `put` ends it, false):
// the disks' sections are most of it, and are not copied into one text.
using HtmlPut = std::function<bool(std::string_view)>;
bool html_batch_page_put(const HtmlPut &put, const std::string &title, const std::vector<HtmlIndexRow> &rows,
                         const std::vector<HtmlRefusal> &refused, const std::string &seal_unchecked);
