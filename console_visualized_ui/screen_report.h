// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses --report DIR: the record of each full-screen test, with
// SMART before and after it, kept in the report folder when the test ends. Without the option nothing is
// recorded and the test screen is as it always was.
#pragma once

#include <memory>
#include <string>

#include "curses_api.h"
#include "libdiskprobe.h"
#include "record/disk_record.h"

// Called once at start-up; "" keeps no report.
void screen_report_keep_in(const std::string &dir);

// A started record of the test ("read" or "write-zeros") of dev, with the
// drive's SMART before the test, or null when no report is kept. The worker
// fills it through the progress callback. Takes the screen lock to say that
// SMART is being read.
std::unique_ptr<DiskRecord> screen_report_start(const DP_Dev *dev, const char *test,
                                                WINDOW *message_area);

// After the worker has been joined: finishes the record, reads SMART again,
// writes the report files and says in the message area where they are, or
// why they are not. Takes the screen lock.
void screen_report_finish(DiskRecord &rec, bool interrupted, WINDOW *message_area);
