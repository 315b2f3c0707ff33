// SPDX-License-Identifier: GPL-2.0-or-later
#include "screen_session.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/terminal_text.h"
#include "menus.h"
#include "progress.h"
#include "render_thread.h"
#include "screen_lock.h"

namespace {

// Set before the first menu, read on the main thread only.
std::string report_dir;
bool say_waits = false;

// Text made safe for the terminal already, each line ending in a newline.
void show_lines(WINDOW *message_area, const std::string &lines)
{
    ScreenGuard guard(screen_lock());
    waddstr(message_area, lines.c_str());
    wrefresh(message_area);
}

// Why the screen waits, on the message area's current line, until
// take_back(): once the wait is over it says nothing.
void say_while(WINDOW *message_area, const char *text)
{
    ScreenGuard guard(screen_lock());
    waddstr(message_area, text);
    wrefresh(message_area);
}

void take_back(WINDOW *message_area)
{
    ScreenGuard guard(screen_lock());
    wmove(message_area, getcury(message_area), 0);
    wclrtoeol(message_area);
    wrefresh(message_area);
}

SessionRequest request_of(const DP_Dev *dev, SessionTest test)
{
    SessionRequest request;
    request.devices = {dev->dev_path};
    request.listed = dev;
    request.test = test;
    // The menu asked before a write.
    request.confirmed = true;
    request.outputs.dir = report_dir;
    // Unsealed where the key cannot be had: such reports only steer nothing.
    std::string no_key;
    if (!report_dir.empty())
        request.outputs.seal = machine_seal_key(&no_key);
    request.outputs.smart = !report_dir.empty();
    // A stop writes the report, also of a disk that does not answer, and a
    // second Ctrl+C ends the program only once it is written.
    request.stop_bounded = !report_dir.empty();
    return request;
}

// What the hooks leave for the flow after the session, on the main thread.
struct ScreenRun {
    rwtest_render_priv *rp = nullptr;
    bool render_failed = false;
    std::string said;  // the session's own messages, for a refusal's box
    std::string wait_shown = "";  // the message area's notice of a wait, "" when none
};

// The progress hook: the notice of a wait on the message area's line,
// changed when it changes, taken back once the wait is over.
void show_wait(const std::vector<DiskRun> &runs, bool last, void *priv)
{
    auto &run = *static_cast<ScreenRun *>(priv);
    WINDOW *message_area = run.rp->w_log.get();
    const std::string text = last || runs.empty() ? "" : screen_wait_notice(runs.front());
    if (text == run.wait_shown)
        return;
    if (!run.wait_shown.empty())
        take_back(message_area);
    if (!text.empty())
        say_while(message_area, text.c_str());
    run.wait_shown = text;
}

SessionHooks hooks_of(ScreenRun &run)
{
    WINDOW *message_area = run.rp->w_log.get();
    SessionHooks hooks;
    // The session's own messages (a refusal, a disk that cannot be opened)
    // go into the "Error" box that such a disk gets.
    hooks.say = [&run](const std::string &text) { run.said += (run.said.empty() ? "" : "\n") + text; };
    hooks.say_output = [message_area](const std::string &lines) { show_lines(message_area, lines); };
    hooks.not_tested = [](const std::string &, const std::string &) {};
    // A drive that does not answer holds the test up to SMARTCTL_TIMEOUT_MS:
    // say why the screen waits.
    hooks.reading_smart = [message_area](bool reading) {
        if (reading)
            say_while(message_area, "Reading SMART (smartctl)...");
        else
            take_back(message_area);
    };
    hooks.run_starting = [&run](const std::vector<DiskRun> &, std::string *why) {
        if (render_thread_start(run.rp) == 0)
            return true;
        run.render_failed = true;
        *why = "the test screen could not be drawn";
        return false;
    };
    hooks.run_ended = [&run] { render_thread_stop(run.rp); };
    if (say_waits) {
        hooks.progress.show = show_wait;
        hooks.progress.priv = &run;
    }
    hooks.block_done = readtest_cb;
    hooks.block_priv = run.rp;
    return hooks;
}

// The "Error" box's text for a disk that was not tested, "" for one that
// was: the privileges box where the open lacked the rights to the disk (or
// the library gave no reason), else the session's own reason.
std::string not_tested_text(const SessionResult &result, const std::string &said)
{
    const char *privileges = "Action init fail. Please check privileges, possibly switch to root.";
    if (result.refused || result.disks.empty())
        return said.empty() ? privileges : terminal_safe_lines(said.c_str());
    const SessionDisk &disk = result.disks[0];
    if (disk.not_tested.empty())
        return "";
    const std::optional<int> &open_error = disk.open_error;
    if (open_error && (*open_error == 0 || *open_error == EACCES || *open_error == EPERM))
        return privileges;
    return terminal_safe(disk.path) + " not tested: " + terminal_safe(disk.not_tested) + ".";
}

}  // namespace

void screen_report_keep_in(const std::string &dir) { report_dir = dir; }

void screen_session_say_waits(bool say) { say_waits = say; }

std::string screen_wait_notice(const DiskRun &run)
{
    if (run.abandoned || run.record == nullptr || run.record->progress_phase.load() >= RECORD_PHASE_NARROWING)
        return "";
    uint64_t block = 0;
    int flush = 0;
    const uint64_t waited_us = disk_run_inflight_us(run, &block, &flush);
    const bool stopping = run.ctx->interrupt.load(std::memory_order_relaxed) != 0;
    const std::string seconds = std::to_string((waited_us + 500000) / 1000000);
    const std::string what = flush != 0 ? "the cache flush after block " + std::to_string(block)
                                        : "block " + std::to_string(block) + " (LBA " +
                                              std::to_string(record_block_lba(*run.record, block)) + ")";
    if (stopping)
        return waited_us != 0 ? "Stopping: waiting for " + what + " for " + seconds + " s" : "Stopping...";
    if (waited_us >= NO_ANSWER_US)
        return "No answer for " + seconds + " s at " + what;
    return "";
}

int screen_session_run(const DP_Dev *dev, SessionTest test, rwtest_render_priv *rp,
                       bool *interrupted)
{
    ScreenRun run;
    run.rp = rp;
    const SessionResult result = session_run(request_of(dev, test), hooks_of(run));
    *interrupted = result.interrupted;
    if (run.render_failed)
        return 1;
    const std::string why = not_tested_text(result, run.said);
    if (why.empty())
        return 0;
    ScreenGuard guard(screen_lock());
    message_box("Error", why.c_str());
    return 1;
}
