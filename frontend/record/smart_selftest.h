// SPDX-License-Identifier: GPL-2.0-or-later
// The drive's own SMART self-test (short or extended), run through smartctl
// before a surface test: started with `smartctl -t`, followed with
// `smartctl -c -l selftest` (the drive's progress, then its self-test log),
// aborted with `smartctl -X`. ATA, SCSI and NVMe, as smartctl's JSON gives
// them; the drive does the test, vardo only asks and reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

enum class SelfTestKind { short_test, long_test };

enum class SelfTestOutcome {
    not_run,        // not asked for, or not reached
    running,        // still in the drive (only while following it)
    passed,
    failed,         // the drive found an error (its log has the first LBA where it gives one)
    aborted,        // ended before its end: by vardo (Ctrl+C), by the host or a reset
    not_supported,  // the drive, its bridge or smartctl cannot run it
};

struct SelfTestResult {
    SelfTestKind kind = SelfTestKind::short_test;
    SelfTestOutcome outcome = SelfTestOutcome::not_run;
    std::string status;  // the drive's words ("Completed: read failure") or why not
    std::optional<int> remaining_percent;     // while running, where the drive says
    std::optional<uint64_t> first_error_lba;  // in the drive's logical sectors
    // The drive's own estimate of how long this kind of test takes, in
    // minutes (ATA's polling time), where it gives one.
    std::optional<uint64_t> drive_estimate_minutes;
    double seconds = 0;  // from the start to the end seen, monotonic
};

// "short" or "long", as on the command line and in the report.
const char *selftest_kind_name(SelfTestKind kind);
std::optional<SelfTestKind> selftest_kind_of(const std::string &name);
// "passed", "failed", "aborted", "not_supported", "running", "not_run".
const char *selftest_outcome_name(SelfTestOutcome outcome);

// smartctl's answer to `-t`: nullopt when the test started, otherwise why
// not (the test is then not supported).
std::optional<std::string> selftest_parse_start(const std::string &json_text, int exit_status);

// smartctl's answer to `-c -l selftest` after a start: running (with the
// remaining percentage where the drive gives it) or the newest log entry's
// result. A test that the drive shows neither running nor in its log is
// running for now: a drive may take a moment to log its start.
SelfTestResult selftest_parse_poll(const std::string &json_text, int exit_status, SelfTestKind kind);

struct SelfTestPlan {
    SelfTestKind kind = SelfTestKind::short_test;
    // Between two looks at the drives. A drive's short test takes one or two
    // minutes, an extended one hours; each look is one smartctl call.
    int poll_interval_ms = 5000;
    int smartctl_timeout_ms = 60 * 1000;
    // Past the drive's own estimate, a test that has not ended is given up
    // as aborted, so that a drive that never ends its test cannot hold the
    // run forever; 0: 3 h for a short test, 7 days for an extended one.
    int64_t give_up_ms = 0;
};

// Runs the self-test on one device and follows it until it ends, on the
// calling thread (each disk's worker, so that several disks test at once).
// stopped() is asked every 100 ms: once it is true, a test still running is
// aborted with `smartctl -X` and reported as aborted. progress() is called
// after each look at the drive while the test runs; either may be empty.
SelfTestResult selftest_run(const std::string &device, const SelfTestPlan &plan,
                            const std::function<bool()> &stopped,
                            const std::function<void(const SelfTestResult &)> &progress);
