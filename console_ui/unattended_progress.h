// SPDX-License-Identifier: GPL-2.0-or-later
// The progress of an unattended run on standard error: on a terminal one
// line per disk redrawn in place, otherwise one line per disk at most every
// 10 seconds, and the last state once the disks have stopped. Messages of
// the disks' workers ("Report: ...") come out with the next drawing, above
// the progress lines, so that a redraw never covers or repeats them.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "session/multi_runner.h"
#include "session/progress_text.h"

class UnattendedProgress {
public:
    // labels: one per run, in the runs' order.
    UnattendedProgress(FILE *out, bool terminal, std::vector<std::string> labels);
    // A MultiRunProgress::show hook; priv is the UnattendedProgress.
    static void show(const std::vector<DiskRun> &runs, bool last, void *priv);
    // Any thread: whole lines, each ending in a newline, printed before the
    // next drawing.
    void add_message(const std::string &lines);

private:
    void draw(const std::vector<DiskRun> &runs, bool last);
    std::string take_messages();

    FILE *out_;
    bool terminal_;
    std::vector<std::string> labels_;
    std::vector<double> ended_after_;  // seconds of the disk's own time; < 0 while running
    timespec start_{};
    double last_lines_at_ = -1;  // seconds; the last lines written off a terminal
    std::vector<bool> no_answer_shown_;  // off a terminal: a disk's wait already in a line
    std::vector<bool> stopping_shown_;   // off a terminal: a disk's stop already in a line
    size_t lines_on_screen_ = 0;  // the progress lines a redraw goes back over
    std::mutex messages_lock_;
    std::string messages_;  // under messages_lock_
};
