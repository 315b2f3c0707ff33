// SPDX-License-Identifier: GPL-2.0-or-later
// The latest results of every disk and test on this machine as Prometheus
// metrics, in DIR/vardo.prom for node_exporter's textfile collector: each
// series labelled with the disk's kernel name (`device`, as node_exporter's
// own disk metrics name it), `model`, `serial`, `wwn` ("" when unknown),
// `test` and `scope`; the drive's SMART counters where the record holds a
// reading, the read-back's counts where one was asked for.
//
// A disk and test keeps up to three results: the last complete test of the
// whole disk (scope="disk"), a later ranged or interrupted one
// (scope="range", which never replaces the whole disk's: a healthy re-test
// of a failing disk's start does not clear it), and a later attempt that
// could not test it (vardo_test_verdict{verdict="not_tested", reason=...}).
// The disk is the one with the same known serial or WWN wherever the
// kernel named it, else the one of the same kernel name without either;
// the series of every other disk and test in the file are kept, but for
// those of a test marked running whose process has ended.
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

// A disk that could not be tested: who it is, what was asked, and why not.
struct MetricsNotTested {
    RecordDevice device;
    std::string test;     // "read" or "write-zeros"
    bool ranged = false;  // --range was asked
    std::string reason;
};

// The series of one test of one disk.
// What only the running test's series say: while it runs, the checkpoint
// record comes with these; none once it has ended.
struct MetricsLive {
    double inflight_seconds = 0;  // how long the block in flight has waited; 0 when none is
    double last_block_unix = 0;   // when a block last completed, seconds since the epoch
    double updated_unix = 0;      // now, as these series are written
};

// `live` while the test runs. Written whenever the series are:
// vardo_test_running, vardo_test_block_in_flight_seconds,
// vardo_test_last_block_timestamp_seconds and
// vardo_test_updated_timestamp_seconds. While the test runs its verdict
// series are all 0 but for failing, 1 once a block has failed.
std::vector<PromFamily> metrics_families(const DiskRecord &rec, const VerdictResult &verdict,
                                         const MetricsLive *live = nullptr);
std::vector<PromFamily> metrics_not_tested_families(const MetricsNotTested &disk);

// What a merge did not take from the old file, for the user.
struct MetricsLeftOut {
    // Why nothing of it was taken ("DIR/vardo.prom: owned by uid 1000
    // (alice), not by root"); "" when it was vardo's own.
    std::string fresh_start;
    std::vector<std::string> foreign_families;  // families that are not vardo's
    size_t ended_runs = 0;  // tests marked running whose process has ended
};

// The text of a metrics file that held old_text, with this disk and test's
// series replaced. Only vardo's own families are kept, without the series of
// tests marked running whose process has ended (each running test's series
// carry its process's pid and start time). dropped_lines, when not null,
// gets the number of lines of old_text that were not metrics and are left
// out; left_out what else was.
std::string metrics_merge(std::string_view old_text, const DiskRecord &rec,
                          const VerdictResult &verdict, size_t *dropped_lines = nullptr,
                          const MetricsLive *live = nullptr, MetricsLeftOut *left_out = nullptr);
std::string metrics_merge_not_tested(std::string_view old_text, const MetricsNotTested &disk,
                                     size_t *dropped_lines = nullptr, MetricsLeftOut *left_out = nullptr);
// The lines that tell the user what was left out, each ending in a newline;
// "" when nothing was.
std::string metrics_left_out_text(const std::string &dir, const MetricsLeftOut &left_out);

// "" when DIR is a folder this process can write the metrics file into,
// else the reason, for a check before any test starts.
std::string metrics_dir_problem(const std::string &dir);

// Merges this disk and test into DIR/vardo.prom: under an exclusive lock on
// DIR (two runs on one machine do not lose each other's disks), waited for
// at most lock_wait_ms and not at all once give_up() holds; the old file
// read only when it is a regular file of at most METRICS_FILE_MAX_BYTES (a
// symlink, a FIFO or a device there is refused), and taken in only when
// vardo wrote it (root's or this user's, mode 0644, one name: anything else
// someone else may have written, and the file is written afresh, said in
// left_out); the new one written through the atomic writer, mode 0644
// (node_exporter does not run as root), so the collector never reads half
// of it. Returns "" or what failed ("cannot write DIR/...: reason"); the
// old file then stays as it was.
std::string metrics_update(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                           size_t *dropped_lines = nullptr, const std::function<bool()> &give_up = {},
                           int lock_wait_ms = METRICS_LOCK_WAIT_MS, const MetricsLive *live = nullptr,
                           MetricsLeftOut *left_out = nullptr);
// The same for a disk that could not be tested.
std::string metrics_update_not_tested(const std::string &dir, const MetricsNotTested &disk,
                                      size_t *dropped_lines = nullptr, const std::function<bool()> &give_up = {},
                                      int lock_wait_ms = METRICS_LOCK_WAIT_MS, MetricsLeftOut *left_out = nullptr);
