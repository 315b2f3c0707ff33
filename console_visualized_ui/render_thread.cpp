#include "render_thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include "dp_assert.h"
#include "commaprint.h"
#include "runner.h"
#include "screen_lock.h"
#include "test_screen.h"

namespace {

// Told in the message area each time the producer overwrote reports that
// had not been drawn yet.
void report_not_drawn(rwtest_render_priv *rp)
{
    char buf[30];
    WINDOW *log = rp->w_log.get();
    ScreenGuard guard(screen_lock());
    wprintw(log, "Display fell behind: %s blocks not drawn\n",
            commaprint(rp->blk_report_ring.not_drawn, buf, sizeof buf));
    wnoutrefresh(log);
}

// One physical screen update for everything staged.
void finish_pass(rwtest_render_priv *rp)
{
    render_update_stats(rp);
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
    if (rec->access_errno != 0) {
        print_vis(rp->vis.get(), error_vis);
        rp->bucket_counts[BUCKET_ERROR] += 1;
    } else {
        print_vis(rp->vis.get(), choose_vis(rec->access_time));
        rp->bucket_counts[time_class(rec->access_time)] += 1;
    }
    wnoutrefresh(rp->vis.get());
}

void *render_thread_main(void *arg)
{
    auto *rp = static_cast<rwtest_render_priv *>(arg);
    blk_report_ring *ring = &rp->blk_report_ring;
    for (;;) {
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
    const sigset_t set = runner_termination_set();
    sigset_t old;
    DP_ASSERT(pthread_sigmask(SIG_BLOCK, &set, &old) == 0);
    const int r = pthread_create(&rp->render_thread, nullptr, render_thread_main, rp);
    DP_ASSERT(pthread_sigmask(SIG_SETMASK, &old, nullptr) == 0);
    return r;
}

void render_thread_stop(rwtest_render_priv *rp)
{
    rp->order_hangup.store(1, std::memory_order_release);
    DP_ASSERT(pthread_join(rp->render_thread, nullptr) == 0);
}
