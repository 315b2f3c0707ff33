// SPDX-License-Identifier: GPL-2.0-or-later
#include "render_thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "dp_assert.h"
#include "commaprint.h"
#include "session/multi_runner.h"
#include "screen_lock.h"
#include "terminal.h"
#include "surface_screen.h"

namespace {

// Told in the message area each time the producer overwrote reports that
// had not been drawn yet.
void report_not_drawn(rwtest_render_priv *rp)
{
    char buf[30];
    const std::string text = std::string("Display fell behind: ") +
                             commaprint(rp->blk_report_ring.not_drawn, buf, sizeof buf) +
                             " blocks not drawn\n";
    ScreenGuard guard(screen_lock());
    surface_screen_log(rp, text.c_str());
}

// A stop (Ctrl+Z) or a resize that came since the last pass.
void follow_the_terminal(rwtest_render_priv *rp)
{
    if (terminal_stop_requested()) {
        ScreenGuard guard(screen_lock());
        terminal_suspend();
    }
    if (terminal_resized()) {
        ScreenGuard guard(screen_lock());
        surface_screen_follow_resize(rp);
    }
}

// One physical screen update for everything staged.
void finish_pass(rwtest_render_priv *rp)
{
    render_update_stats(rp);
    if (rp->laid_out)
        wnoutrefresh(rp->vis.get());
    doupdate();
}

void show_batch(rwtest_render_priv *rp)
{
    ScreenGuard guard(screen_lock());
    blk_report_copy rec;
    for (int i = 0; i < RENDER_BATCH && blk_rep_pop(&rp->blk_report_ring, &rec); ++i)
        blk_report_draw(rp, &rec);
    finish_pass(rp);
}

}  // namespace

void blk_report_draw(rwtest_render_priv *rp, const blk_report_copy *rec)
{
    const int bucket = rec->access_errno != 0 ? BUCKET_ERROR : time_class(rec->access_time);
    rp->bucket_counts[bucket] += 1;
    surface_screen_draw_block(rp, bucket);
}

void *render_thread_main(void *arg)
{
    auto *rp = static_cast<rwtest_render_priv *>(arg);
    blk_report_ring *ring = &rp->blk_report_ring;
    for (;;) {
        follow_the_terminal(rp);
        // Once the stop is ordered the producer has ended: nothing it holds
        // can be overwritten any more, so no headroom is needed.
        const bool hangup = rp->order_hangup.load(std::memory_order_acquire) != 0;
        if (blk_rep_skip_lapped(ring, hangup ? 0 : RENDER_LAP_MARGIN) != 0)
            report_not_drawn(rp);
        if (!hangup) {
            if (!blk_rep_ready(ring, RENDER_BATCH)) {
                usleep(RENDER_IDLE_SLEEP_US);
                continue;
            }
        } else if (!blk_rep_ready(ring, 1)) {
            break;
        }
        show_batch(rp);
        sched_yield();
    }
    ScreenGuard guard(screen_lock());
    finish_pass(rp);
    return nullptr;
}

int render_thread_start(rwtest_render_priv *rp)
{
    // The thread inherits the mask: it must never take a termination signal
    // itself, they belong to the runner's wait.
    // Nor a stop or a resize: their handlers ask it by flags instead. A
    // continue is the worker's to count, before it times its block.
    sigset_t set = runner_termination_set();
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGWINCH);
    sigaddset(&set, SIGCONT);
    sigset_t old;
    DP_ASSERT(pthread_sigmask(SIG_BLOCK, &set, &old) == 0);
    terminal_stops_by_render_thread(true);
    const int r = pthread_create(&rp->render_thread, nullptr, render_thread_main, rp);
    DP_ASSERT(pthread_sigmask(SIG_SETMASK, &old, nullptr) == 0);
    if (r != 0)
        terminal_stops_by_render_thread(false);
    return r;
}

void render_thread_stop(rwtest_render_priv *rp)
{
    rp->order_hangup.store(1, std::memory_order_release);
    DP_ASSERT(pthread_join(rp->render_thread, nullptr) == 0);
    terminal_stops_by_render_thread(false);
}
