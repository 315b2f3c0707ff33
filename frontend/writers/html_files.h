// SPDX-License-Identifier: GPL-2.0-or-later
// The report folder as web pages: DIR/index.html for every report in DIR,
// newest first, and DIR/STEM.html beside each STEM.json. The folder is
// held by its descriptor (the run's held one, base/held_folders.h) and
// refused as the report folder is; every report is read through the
// loader's checks and bounds (writers/report_trust.h: named by itself, a
// regular file of root or the running user that nobody else can write),
// one at a time, so that memory follows one report and the index's rows.
// The pages are views made anew from the reports each time: each is
// written through the atomic writer (whole or not at all, mode 0644),
// over the earlier page of its name only when that is a regular file; no
// report, list or picture is touched.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "writers/html_batch_page.h"
#include "writers/report_seal.h"

constexpr const char *HTML_INDEX_NAME = "index.html";
// Reports a folder's index shows at most; the rest are refused as such.
constexpr size_t HTML_REPORTS_MAX = 10000;
// The newest reports whose section (picture and rate) the index holds
// below its table; the older ones are rows with a link to their page, so
// that the index's memory does not follow the folder's size.
constexpr size_t HTML_INDEX_SECTIONS_MAX = 64;

struct HtmlPagesWritten {
    std::string index;                 // DIR/index.html
    size_t pages = 0;                  // the reports' own pages written
    std::vector<HtmlRefusal> refused;  // reports not shown, with the reason
    std::string seal_unchecked;        // why no seal could be checked; "" when they were
};

// Whether a folder entry is taken for a report: STEM.json with a stem of
// letters, digits, '-', '_' and '.', not hidden, and not a batch table
// (batch-*.json).
bool html_report_name(const std::string &name);

// Whether a report name is a --rewrite-failing run's
// (NAME-YYYYMMDDTHHMMSSZ-rewrite.json, -rewrite-2.json ...): no surface
// test's, listed as not shown without being read.
bool html_rewrite_report_name(const std::string &name);

// The pages of the reports in `dir`; false with the reason in *error when
// the index could not be written (a report's page that could not be is
// among *refused). The reports named in `this_run` (file names in the
// folder) are marked as the run's own, with their batch of their own.
bool html_pages_write(const std::string &dir, HtmlPagesWritten *written, std::string *error,
                      const std::string &key_dir = SEAL_KEY_DIR, const std::set<std::string> &this_run = {});
