// SPDX-License-Identifier: GPL-2.0-or-later
#include "screen_session.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/terminal_text.h"
#include "menus.h"
#include "screen_live_messages.h"
#include "session/progress_text.h"
#include "progress.h"
#include "render_thread.h"
#include "screen_lock.h"

namespace {

// Set before the first menu, read on the main thread only.
std::string report_dir;
bool say_waits = false;
ScreenTestOptions test_options;
ResumePoint *next_resume = nullptr;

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
    const bool write = test == SessionTest::write_zeros;
    request.queue_depth = test_options.queue_depth;
    request.write_cache = write && test_options.write_cache;
    request.verify = write && test_options.verify;
    if (write)
        request.pattern = test_options.pattern;
    request.outputs.metrics_dir = test_options.metrics_dir;
    if (test_options.max_errors != 0)
        request.stop_rules = DiskStopRules{test_options.max_errors};
    if (!write)
        request.narrow_limit = test_options.narrow_limit;
    if (test_options.watch_temperature) {
        request.temperature.emplace();
        request.temperature->max_celsius = test_options.max_temp_c;
        request.temperature->smart = request.outputs.smart;
    }
    // The kept test goes on as it was asked: with its read-back or without.
    if (next_resume != nullptr && next_resume->kept.test == session_test_name(test)) {
        request.resumes = {next_resume};
        request.verify = write && next_resume->kept.verify;
        // The kept test's pattern and seed.
        request.pattern.reset();
        next_resume = nullptr;
    }
    return request;
}

// What the hooks leave for the flow after the session, on the main thread.
struct ScreenRun {
    rwtest_render_priv *rp = nullptr;
    bool render_failed = false;
    std::string said;  // the session's own messages, for a refusal's box
    std::string wait_shown = "";  // the message area's notice of a wait, "" when none
    double ended_after = -1;      // the disk's seconds when it was first seen ended
    ScreenLiveMessages *live = nullptr;  // what the checkpoints' writer said, or null
};

// The info lines of the disk now: the progress line of the unattended
// runs (its phase, percentage, rate and time left), the engine and depth,
// and the wait the disk keeps the test in.
void info_lines_of(ScreenRun &run, const DiskRun &disk, bool last)
{
    ProgressFigures f = progress_figures(disk, last, &run.ended_after);
    // The wait has a line of its own: the first keeps the time left.
    f.no_answer = f.stopping = f.in_flight = false;
    const auto phase = static_cast<RecordPhase>(disk.record->progress_phase.load());
    const std::string label =
        phase == RECORD_PHASE_PASS || phase == RECORD_PHASE_STARTING ? record_phase_name(phase, disk.record->test) : "";
    std::string line = progress_line(label, f);
    line.erase(0, line.find_first_not_of(' '));
    const std::string queue = progress_queue_text(*disk.ctx);
    std::vector<std::string> &text = run.rp->info_text;
    text.assign(text.size(), "");
    if (!text.empty())
        text[0] = line;
    if (text.size() > 1)
        text[1] = queue.empty() ? "QD 1 sync" : queue;
    if (text.size() > 2)
        text[2] = last ? "" : screen_wait_notice(disk);
}

// The record's cells as they stand, copied under the record's lock (the
// worker holds it only between blocks), and the cell the test is in.
void overview_of(ScreenRun &run, const DiskRun &disk, bool last)
{
    OverviewCells &out = run.rp->overview_cells;
    if (disk.share == nullptr)
        return;
    const DiskRecord &rec = *disk.record;
    std::lock_guard<std::mutex> hold(disk.share->lock);
    const SurfaceCells &cells = rec.surface_cells;
    out.worst.resize(cells.cells.size());
    for (size_t i = 0; i < cells.cells.size(); ++i)
        out.worst[i] = static_cast<int8_t>(cells.cells[i].worst_class);
    out.blocks_per_cell = cells.blocks_per_cell;
    out.current = SIZE_MAX;
    const auto phase = rec.progress_phase.load();
    if (last || disk.abandoned || cells.blocks_per_cell == 0 ||
        (phase != RECORD_PHASE_PASS && phase != RECORD_PHASE_READ_BACK))
        return;
    const uint64_t done = phase == RECORD_PHASE_READ_BACK ? rec.progress_verify_done.load() : rec.progress_blocks_done.load();
    const uint64_t cell = done / cells.blocks_per_cell;
    if (cell < cells.cells.size())
        out.current = static_cast<size_t>(cell);
}

// The progress hook of a screen with info lines or the overview: both
// redrawn every second, and what the checkpoints' writer said.
void show_progress(const std::vector<DiskRun> &runs, bool last, void *priv)
{
    auto &run = *static_cast<ScreenRun *>(priv);
    const std::string said = run.live != nullptr ? run.live->take() : "";
    if (runs.empty() || runs.front().record == nullptr)
        return;
    if (run.rp->info_lines > 0)
        info_lines_of(run, runs.front(), last);
    if (run.rp->overview)
        overview_of(run, runs.front(), last);
    ScreenGuard guard(screen_lock());
    if (!said.empty())
        surface_screen_log(run.rp, terminal_safe_lines(said.c_str()).c_str());
    surface_screen_draw_info(run.rp);
    surface_screen_draw_overview(run.rp);
    doupdate();
}

// A resumed test's screen opens with what its earlier runs did: their
// counts, the sector they reached, and their latest blocks on the map, each
// drawn in the class of its cell (a cell is a block on a disk of up to
// SURFACE_CELLS_MAX blocks). Before the render thread and the worker start.
void draw_blocks_before(rwtest_render_priv *rp, const DiskRecord &rec)
{
    const uint64_t before = rec.blocks_done_before;
    if (before == 0)
        return;
    rp->blocks_before = before;
    for (int c = 0; c < BUCKETS; ++c)
        rp->bucket_counts[c] = rec.class_counts[c];
    const uint64_t bytes = std::min(before * rec.block_bytes, rec.end_bytes);
    rp->cur_lba.store(bytes / 512, std::memory_order_relaxed);
    const SurfaceCells &cells = rec.surface_cells;
    ScreenGuard guard(screen_lock());
    const uint64_t first = before > MAP_HISTORY_CELLS ? before - MAP_HISTORY_CELLS : 0;
    for (uint64_t block = first; block < before; ++block) {
        const uint64_t cell = cells.blocks_per_cell != 0 ? block / cells.blocks_per_cell : 0;
        const int worst = cell < cells.cells.size() ? cells.cells[cell].worst_class : 0;
        surface_screen_draw_block(rp, worst >= CLASS_ERROR ? BUCKET_ERROR : std::max(worst, 0));
    }
    render_update_stats(rp);
    doupdate();
}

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
    hooks.run_starting = [&run](const std::vector<DiskRun> &runs, std::string *why) {
        if (!runs.empty() && runs.front().record != nullptr)
            draw_blocks_before(run.rp, *runs.front().record);
        if (render_thread_start(run.rp) == 0)
            return true;
        run.render_failed = true;
        *why = "the test screen could not be drawn";
        return false;
    };
    hooks.run_ended = [&run] { render_thread_stop(run.rp); };
    if (run.rp->info_lines > 0 || run.rp->overview) {
        hooks.progress.show = show_progress;
        hooks.progress.priv = &run;
    } else if (say_waits) {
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

void screen_session_set_options(const ScreenTestOptions &options) { test_options = options; }

void screen_session_resume_next(ResumePoint *resume) { next_resume = resume; }

int screen_session_info_lines(void) { return test_options.info_lines ? 3 : 0; }

bool screen_session_overview(void) { return test_options.overview; }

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
    SessionRequest request = request_of(dev, test);
    // Checkpoints with a report, live series with metrics; what their
    // writer cannot write goes to the message area.
    std::optional<ScreenLiveMessages> live;
    if (!request.outputs.dir.empty() || !request.outputs.metrics_dir.empty()) {
        live.emplace();
        request.live_messages = live->stream();
        run.live = request.live_messages != nullptr ? &*live : nullptr;
    }
    const SessionResult result = session_run(request, hooks_of(run));
    if (live && live->stream() != nullptr) {
        const std::string said = live->take();
        if (!said.empty()) {
            ScreenGuard guard(screen_lock());
            surface_screen_log(rp, terminal_safe_lines(said.c_str()).c_str());
            doupdate();
        }
    }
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
