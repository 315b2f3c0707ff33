// SPDX-License-Identifier: GPL-2.0-or-later
// Disks of one model and size tested in the same run are a batch: a disk
// whose average rate is below half the median of the others' is worth a
// look even when each of its blocks was fast enough on its own (a cable, a
// slow port, a drive that retries without failing). Disks without a known
// model (loop devices, many USB bridges) are a batch by their size alone:
// only with each other, never with a disk whose model is known.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/verdict.h"

// A rate measured over a shorter pass (a few milliseconds: a small disk, a
// short range) tells the cache's and the scheduler's luck, not the disk's:
// such a disk is not compared, nor compared with.
constexpr double BATCH_MIN_PASS_SECONDS = 0.05;

struct BatchMember {
    std::string model;  // as the record has it; "" (or blanks) when none is known
    uint64_t capacity_bytes = 0;
    double bytes_per_second = 0;  // of the test's own pass
    bool complete = false;        // a stopped test's rate is not compared, nor compared with
    double pass_seconds = BATCH_MIN_PASS_SECONDS;  // how long the rate was measured over
};

struct BatchFinding {
    bool slower = false;
    double bytes_per_second = 0;
    double median_of_others = 0;  // 0 when the disk has no others
    bool by_size = false;  // no model known: its batch is the disks of its size without one
    // Why the disk was not compared ("its test did not run through", ...);
    // "" when it was.
    std::string not_compared{};
};

// One finding per member, in the members' order.
std::vector<BatchFinding> batch_findings(const std::vector<BatchMember> &members);

// A slower disk gets its reason, "slower than its batch: X MB/s against a
// median of Y MB/s", and a healthy verdict becomes weak; no other verdict
// changes for that alone.
void batch_apply(VerdictResult &verdict, const BatchFinding &finding);
