/*
 * Runs the surface read test and the zero-fill test through one shared path, with a constant table
 * entry supplying what differs between them. A run builds the test screen, starts the report and
 * then the render thread, and performs the action on the calling thread while readtest_cb receives
 * the same rp. Once the action returns, the render thread is stopped before the report is
 * finished, the outcome shown and the screen destroyed.
 */
#include "test_flows.h"

#include <cstdio>
#include <cstdlib>

#include "dp_assert.h"
#include "commaprint.h"
#include "curses_api.h"
#include "log_sink.h"
#include "menus.h"
#include "progress.h"
#include "render_thread.h"
#include "screen_lock.h"
#include "screen_report.h"
#include "screen_runner.h"
#include "test_screen.h"

namespace {

struct TestKind {
    // Used directly as a wprintw format, so it must hold exactly two %s: the path first, then the
    // model.
    const char *summary_fmt;  // with the device path and the model text
    const char *action_name;
    const char *report_test;  // the test's name in its report
    // Library messages go to the test screen's message area; otherwise into
    // a box over the test screen.
    bool logs_to_screen;
};

const TestKind read_test = {"Read test of drive\n%s (%s)\nCtrl+C to abort\n", "readtest", "read", true};
const TestKind write_test = {"Write test of drive\n%s (%s)\nCtrl+C to abort\n", "zerofill", "write-zeros",
                            false};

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

void show_heading(rwtest_render_priv *rp, const TestKind &kind, const DP_Dev *dev)
{
    char buf[30];
    // Bytes become 512-byte sectors: a capacity of 1048576 shows as 2048.
    wprintw(rp->w_end_lba.get(), "/ %s", commaprint(dev->capacity / 512, buf, sizeof buf));
    wnoutrefresh(rp->w_end_lba.get());
    wprintw(rp->summary.get(), kind.summary_fmt, dev->dev_path, model_text(dev));
    wrefresh(rp->summary.get());
}

void show_outcome_and_wait(rwtest_render_priv *rp, int interrupted)
{
    {
        // The lock covers only the drawing; it is released before the wait for a key, which can
        // last indefinitely.
        ScreenGuard guard(screen_lock());
        WINDOW *summary = rp->summary.get();
        waddstr(summary, interrupted ? "Aborted.\n" : "Completed.\n");
        waddstr(summary, "Press any key");
        wrefresh(summary);
        beep();
    }
    wgetch(stdscr);
}

int render_test(DP_Dev *dev, const TestKind &kind)
{
    if (!test_screen_fits()) {
        show_screen_too_small();
        return 1;
    }
    rwtest_render_priv *rp = rwtest_render_priv_prepare();
    if (rp == nullptr)
        return 1;
    show_heading(rp, kind, dev);
    if (kind.logs_to_screen)
        render_ctx_global.store(rp, std::memory_order_release);

    std::unique_ptr<TestRecord> record = screen_report_start(dev, kind.report_test);
    // rp only borrows the record; the local unique_ptr keeps it alive until after rp is destroyed.
    rp->record = record.get();
    int r = render_thread_start(rp);
    if (r != 0) {
        rwtest_render_priv_destroy(rp);
        return r;
    }
    int interrupted = 0;
    r = action_find_start_perform_until_interrupt(dev, kind.action_name, readtest_cb, rp,
                                                  &interrupted);
    // Needed on failure too, since rp may be destroyed only after the thread is joined.
    render_thread_stop(rp);
    if (r == 0 && record != nullptr)
        screen_report_finish(*record, interrupted != 0, rp->w_log.get());
    // An interrupted run with r of 0 still waits here; an error skips straight to the cleanup.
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
    DP_ASSERT(asprintf(&question, "This will destroy all data on device %s (%s). Are you sure?",
                       dev->dev_fs_name, model_text(dev)) >= 0);
    const bool confirmed = confirm_box("Confirmation", question);
    std::free(question);
    // Declining returns 0, just as a finished test does.
    if (!confirmed)
        return 0;
    return render_test(dev, write_test);
}
