// SPDX-License-Identifier: GPL-2.0-or-later
// One disk's progress as one line of text, the same in every front end:
// the figures read from a running disk (its record's counters and its
// run's block in flight) and the line made of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session/multi_runner.h"

struct ProgressFigures {
    uint64_t blocks_done = 0;
    uint64_t blocks_total = 0;
    uint64_t failed_blocks = 0;
    uint64_t block_bytes = 65536;
    double seconds = 0;  // since the disk's own start (to its end once it has ended)
    bool ended = false;
    // A block in flight for NO_ANSWER_US or more: its number and how long;
    // or a flush of the write cache as long (no_answer_flush, below), after
    // that block.
    bool no_answer = false;
    uint64_t no_answer_block = 0;
    double no_answer_seconds = 0;
    bool verify = false;     // a read-back follows the zero-fill
    bool verifying = false;  // the read-back has begun
    uint64_t verify_done = 0;
    double pass_seconds = 0;  // the zero-fill's own time, once the read-back has begun
    // While the drive runs its self-test (--smart-test): the percentage it
    // has left, SELF_TEST_PERCENT_UNKNOWN, or -1 when none runs.
    int self_test_remaining = -1;
    uint64_t blocks_before = 0;  // done by earlier runs of a resumed test: not in the rate
    uint64_t verify_before = 0;  // read back by them: not in the read-back's rate
    // While a read test reads its failing blocks again sector by sector.
    uint64_t narrowing_total = 0, narrowing_done = 0;
    bool no_answer_flush = false;
    uint64_t sector_bytes = 512;  // the device's logical sector: the unit of an LBA
    // A signal asked the disk to stop and it has not ended yet: it waits
    // for its blocks in flight (in_flight: the oldest one, no_answer_block,
    // has waited in_flight_seconds; a flush when no_answer_flush).
    bool stopping = false;
    bool in_flight = false;
    double in_flight_seconds = 0;
    // The drive's last temperature (none: not read), and whether the test
    // is paused at its critical temperature until temperature_resume.
    std::optional<int> celsius = std::nullopt;
    bool heat_paused = false;
    std::optional<int> temperature_resume = std::nullopt;
};

// "/dev/sdb  42.0%  118.3 MB/s  0:03:10 elapsed  0:12:09 left  0 errors";
// the time left only once it means something (a few seconds in, a block
// done), and in its place "no answer for 63 s at block 1234, LBA 157952"
// while a block has been in flight for NO_ANSWER_US or more ("no answer
// for 63 s to the cache flush after block 1234" while a flush of
// --write-cache waits as long), and "stopping, waiting for block 1234
// (LBA 157952) for 3 s" once a signal asked the disk to stop. During the
// read-back "/dev/sdb  verify  42.0%  ...", its own rate; the time left of
// a zero-fill counts the read-back that follows at the zero-fill's pace.
// A running disk's line ends in its drive's temperature ("  41 °C") once
// one was read; while its test waits for the drive to cool, "  paused at
// 71 °C until 65 °C" stands in place of the time left.
// A queued run's line ends in "  QD 16 io_uring" (the depth now, as auto's
// probe changes it, and the engine).
std::string progress_line(const std::string &label, const ProgressFigures &figures);

// The figures of a disk now, on the runner's thread (a MultiRunProgress
// hook); `last`: the workers have been joined. *ended_after is the caller's
// per-disk state, < 0 at first: the disk's own seconds when it was first
// seen ended.
ProgressFigures progress_figures(const DiskRun &run, bool last, double *ended_after);

// "QD 16 (auto) io_uring, write cache" of a queued run (the depth now, as
// auto's probe changes it, and the engine); "" for one block at a time.
std::string progress_queue_text(const DP_ActionCtx &ctx);
