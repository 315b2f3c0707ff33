// SPDX-License-Identifier: GPL-2.0-or-later
// How a disk did in one test, with the reasons in sentences, and the exit
// status of an unattended run over several disks.
#pragma once

#include <string>
#include <vector>

#include "record/disk_record.h"

enum class Verdict {
    healthy,      // every block done, no error, no block of SLOW_BLOCK_US or more
    weak,         // no error, but at least one block of SLOW_BLOCK_US or more
    failing,      // at least one block failed, or the test had to stop the disk
    interrupted,  // stopped before the end (or before its --verify read-back ended), no error so far
};

const char *verdict_name(Verdict verdict);

struct VerdictResult {
    Verdict verdict = Verdict::healthy;
    std::vector<std::string> reasons;
    // A self-test asked for (--smart-test) that did not run to its end in
    // a test no signal stopped: the disk was not tested as asked, which the
    // run's exit status says (STATUS_NOT_TESTED) whatever the verdict.
    bool self_test_not_run = false;
};

VerdictResult verdict_of(const DiskRecord &rec);

// Exit statuses of an unattended run.
enum {
    STATUS_HEALTHY = 0,
    STATUS_NOT_TESTED = 1,  // usage, open failure, refused
    STATUS_FAILING = 2,
    STATUS_WEAK = 3,
    STATUS_INTERRUPTED = 4,
};

// The run's status: failing over not tested over interrupted over weak.
int run_exit_status(const std::vector<Verdict> &verdicts, bool any_not_tested);
