// SPDX-License-Identifier: GPL-2.0-or-later
#include "screen_flows.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dp_assert.h"
#include "commaprint.h"
#include "curses_api.h"
#include "locale_choice.h"
#include "log_sink.h"
#include "menus.h"
#include "progress.h"
#include "render_thread.h"
#include "screen_lock.h"
#include "screen_session.h"
#include "screen_text.h"
#include "shell.h"
#include "terminal.h"
#include "surface_screen.h"

namespace {

struct TestKind {
    const char *summary_title;
    SessionTest test;
    // Library messages go to the test screen's message area; otherwise into
    // a box over the test screen.
    bool logs_to_screen;
};

const TestKind read_test = {"Read test of drive", SessionTest::read, true};
const TestKind write_test = {"Write test of drive", SessionTest::write_zeros, false};

// The summary column is 20 wide and 10 high: the title, the device line,
// "Ctrl+C to abort", the outcome and the prompt. The device line may take
// the six rows left, less one column so that it never ends at the edge.
constexpr int DEVICE_LINE_COLS = 6 * 20 - 1;

void show_screen_too_small(void)
{
    char *text = nullptr;
    DP_ASSERT(asprintf(&text,
                       "The terminal is too small for the test screen: it needs at least %d "
                       "columns and %d lines.",
                       TEST_SCREEN_MIN_COLS, TEST_SCREEN_MIN_LINES) >= 0);
    message_box("Error", text);
    std::free(text);
}

// A disk without a model file has no model to show in parentheses.
std::string device_line(const DP_Dev *dev)
{
    const std::string path = screen_line(dev->dev_path);
    if (dev->model_str == nullptr)
        return path;
    const int model_cols = DEVICE_LINE_COLS - text_columns(path) - 3;  // " (" and ")"
    return path + " (" + cut_to_columns(shown_model(dev), model_cols) + ")";
}

void show_heading(rwtest_render_priv *rp, const TestKind &kind, const DP_Dev *dev)
{
    char buf[30];
    rp->end_lba_text = std::string("/ ") + commaprint(dev->capacity / 512, buf, sizeof buf);
    wprintw(rp->w_end_lba.get(), "%s", rp->end_lba_text.c_str());
    wnoutrefresh(rp->w_end_lba.get());
    rp->summary_title = kind.summary_title;
    rp->device_line = device_line(dev);
    surface_screen_draw_summary(rp);
    if (const char *note = locale_take_note())
        surface_screen_log(rp, note);
    doupdate();
}

// One key pressed after the outcome is shown; a resize only lays the
// screen out again.
void wait_for_new_key(rwtest_render_priv *rp)
{
    for (;;) {
        errno = 0;
        const int key = wgetch(stdscr);
        if (key == KEY_RESIZE) {
            ScreenGuard guard(screen_lock());
            terminal_resized();
            surface_screen_follow_resize(rp);
            continue;
        }
        // A read interrupted by a signal handler without SA_RESTART is no
        // key; any other failure (the terminal gone) ends the wait.
        if (key != ERR || errno != EINTR)
            return;
    }
}

void show_outcome_and_wait(rwtest_render_priv *rp, bool interrupted)
{
    // What was typed during the test was not meant for the prompt. Discarded
    // before the prompt is shown, so that a key pressed once it is there
    // always counts.
    flushinp();
    {
        ScreenGuard guard(screen_lock());
        rp->outcome = interrupted ? "Aborted.\n" : "Completed.\n";
        rp->eta_outcome = interrupted ? "stopped" : "done";
        surface_screen_draw_summary(rp);
        render_update_stats(rp);
        doupdate();
        beep();
    }
    wait_for_new_key(rp);
}

int render_test(DP_Dev *dev, const TestKind &kind)
{
    // A resize while no key was read (during a test) has not reached curses.
    terminal_resized();
    terminal_update_size();
    if (!surface_screen_fits()) {
        show_screen_too_small();
        return 1;
    }
    rwtest_render_priv *rp = rwtest_render_priv_prepare_with(screen_session_info_lines(), screen_session_overview());
    if (rp == nullptr)
        return 1;
    show_heading(rp, kind, dev);
    if (kind.logs_to_screen)
        render_ctx_global.store(rp, std::memory_order_release);

    bool interrupted = false;
    const int r = screen_session_run(dev, kind.test, rp, &interrupted);
    if (r == 0)
        show_outcome_and_wait(rp, interrupted);
    rwtest_render_priv_destroy(rp);
    return r;
}

}  // namespace

int render_test_readtest(DP_Dev *dev) { return render_test(dev, read_test); }

int render_test_zerofill(DP_Dev *dev)
{
    char *question = nullptr;
    const std::string model = dev->model_str != nullptr ? " (" + shown_model(dev) + ")" : "";
    DP_ASSERT(asprintf(&question, "This will destroy all data on device %s%s. Are you sure?",
                       screen_line(dev->dev_fs_name).c_str(), model.c_str()) >= 0);
    const bool confirmed = confirm_box("Confirmation", question);
    std::free(question);
    if (!confirmed)
        return 0;
    return render_test(dev, write_test);
}
