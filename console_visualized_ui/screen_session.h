// SPDX-License-Identifier: GPL-2.0-or-later
// The full-screen test through the test session: the screen's hooks (the
// message area, the render thread beside the run, the map drawn from each
// block, the "Error" box of a disk that cannot be tested), and with
// --report DIR the record of the test, with SMART before and after it, kept
// in the report folder when the test ends. Without the option nothing is
// kept and no SMART is read: the test screen says nothing of a report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libdiskprobe.h"
#include "session/disk_session.h"
#include "session/resume.h"
#include "surface_screen.h"

// What the command line asked of every test, beyond the screen: each one
// field of the session's request.
struct ScreenTestOptions {
    std::optional<int> queue_depth;
    bool write_cache = false;  // the write test's only, as verify
    bool verify = false;
    std::optional<WritePattern> pattern;  // the write test's only
    std::string metrics_dir;
    uint64_t max_errors = 0;
    uint64_t narrow_limit = 0;  // the read test's only
    // The info lines under the map (the phase, the depth, a wait) and the
    // overview panel; both off: the default test screen.
    bool info_lines = false;
    bool overview = false;
    // The drive's temperature watched and the test paused at max_temp_c;
    // false: not watched.
    bool watch_temperature = false;
    std::optional<int> max_temp_c;
};

// Called once at start-up; "" keeps no report.
void screen_report_keep_in(const std::string &dir);
// Called once at start-up.
void screen_session_set_options(const ScreenTestOptions &options);
// Called once at start-up with --resume: the next test of that disk goes
// on with the kept one (taken by that test; the caller keeps it alive).
void screen_session_resume_next(ResumePoint *resume);
// The lines the test screen's info area needs (0: none), and whether it
// has the overview panel.
int screen_session_info_lines(void);
bool screen_session_overview(void);
// Called once at start-up: whether the test screen's message area says
// when the disk keeps a test waiting (screen_wait_notice, redrawn every
// second); off, the message area says nothing of the waits.
void screen_session_say_waits(bool say);

// "No answer for 12 s at block 1234 (LBA 157952)" while a block has been
// in flight for NO_ANSWER_US or more; "Stopping: waiting for block 1234
// (LBA 157952) for 3 s" (or "Stopping...") once Ctrl+C asked the test to
// stop and until it has; "" otherwise. From the runner's thread.
std::string screen_wait_notice(const DiskRun &run);

// Runs `test` of dev (a disk of the menu's list) with rp's screen prepared
// and its heading drawn; starts the render thread for the run and stops it
// before it returns. 0 when the test ran, *interrupted telling whether a
// signal stopped it; 1 when it did not: the render thread could not start,
// or the disk could not be tested (the "Error" box has been shown). Takes
// the screen lock for what it draws.
int screen_session_run(const DP_Dev *dev, SessionTest test, rwtest_render_priv *rp,
                       bool *interrupted);
