// SPDX-License-Identifier: GPL-2.0-or-later
// The action registry, the timed perform step, the block loop and its
// real-time worker thread. Only this file calls an action's operations.
#include "libdiskprobe.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "blkio.h"
#include "continues.h"
#include "open_error.h"
#include "step_time.h"
#include "submit_gate.h"

namespace {

struct LoopStart {
    DP_ActionCtx *ctx;
    DP_ProgressCb cb;
    void *callback_priv;
};

bool limit_reached(const DP_ActionCtx *ctx)
{
    return ctx->performs_total != 0 && ctx->performs_executed >= ctx->performs_total;
}

void *perform_loop_thread(void *arg)
{
    auto *start = static_cast<LoopStart *>(arg);
    // This thread takes SIGCONT itself, so that the continue is counted
    // before the block it interrupted is timed.
    sigset_t sigcont;
    sigemptyset(&sigcont);
    sigaddset(&sigcont, SIGCONT);
    pthread_sigmask(SIG_UNBLOCK, &sigcont, nullptr);
    dp_raise_thread_prio();
    // The front ends learn the outcome from the context.
    DP_ActionCtx *ctx = start->ctx;
    (void)dp_action_perform_loop(ctx, start->cb, start->callback_priv);
    delete start;
    if (ctx->loop_ended != nullptr)
        ctx->loop_ended(ctx, ctx->loop_ended_priv);
    return nullptr;
}

}  // namespace

int dp_action_register(DP_Action *action)
{
    action->next = dp_ctx_global->action_list;
    dp_ctx_global->action_list = action;
    return 0;
}

DP_Action *dp_find_action(const char *name)
{
    for (DP_Action *action = dp_ctx_global->action_list; action != nullptr; action = action->next)
        if (std::strcmp(action->name, name) == 0)
            return action;
    return nullptr;
}

int dp_action_open(DP_Action *action, DP_Dev *dev, DP_ActionCtx **ctx_out)
{
    dp_action_open_error_set(0);
    auto *ctx = new (std::nothrow) DP_ActionCtx{};
    if (ctx == nullptr) {
        dp_action_open_error_set(ENOMEM);
        return 1;
    }
    ctx->priv = std::calloc(1, action->priv_data_size > 0 ? action->priv_data_size : 1);
    if (ctx->priv == nullptr) {
        delete ctx;
        dp_action_open_error_set(ENOMEM);
        return 1;
    }
    ctx->dev = dev;
    ctx->action = action;
    int r = action->open(ctx);
    if (r != 0) {
        // The action's open has released what it took; nothing of the run is left.
        std::free(ctx->priv);
        delete ctx;
        *ctx_out = nullptr;
        return r;
    }
    *ctx_out = ctx;
    return 0;
}

int dp_action_perform(DP_ActionCtx *ctx)
{
    const uint64_t blk_index = ctx->blk_index;
    if (ctx->action->fill != nullptr)
        blkio_fill(ctx, blk_index);
    for (;;) {
        const unsigned continues_before = continues_seen();
        ctx->blk_mismatch_at = DP_NO_MISMATCH;
        ctx->blk_stamp_of = DP_NO_STAMP;
        timespec t0 = step_clock_now();
        ctx->inflight_block.store(blk_index, std::memory_order_relaxed);
        ctx->inflight_since_ns.store(step_nanoseconds_of(t0), std::memory_order_release);
        errno = 0;
        int r = ctx->action->perform(ctx);
        const int perform_errno = errno;
        timespec t1 = step_clock_now();
        ctx->inflight_since_ns.store(0, std::memory_order_release);
        const uint64_t time_us = step_elapsed_us(t0, t1);
        if (!step_continued_during(continues_before, time_us)) {
            ctx->blk_access_errno = perform_errno;
            ctx->blk_access_time = time_us;
            ctx->blk_flight_time = time_us;
            ctx->performs_executed += 1;
            return r;
        }
        // The process was stopped during the block: its time holds the
        // stop, not the disk's work. The same block again, timed again.
        ctx->blk_index = blk_index;
    }
}

void dp_action_close(DP_ActionCtx *ctx)
{
    ctx->action->close(ctx);
    std::free(ctx->priv);
    delete ctx;
}

int dp_action_perform_loop(DP_ActionCtx *ctx, DP_ProgressCb cb, void *callback_priv)
{
    int result = ctx->action->begin != nullptr ? ctx->action->begin(ctx) : 0;
    if (result == 0 && ctx->queued_loop != nullptr)
        result = ctx->queued_loop(ctx, cb, callback_priv);
    while (result == 0 && ctx->queued_loop == nullptr) {
        // Relaxed is enough: the flags publish nothing else, and the waiting
        // thread joins the worker before it reads any other field.
        if (ctx->interrupt.load(std::memory_order_relaxed))
            break;
        if (limit_reached(ctx))
            break;
        if (!gate_wait_idle(ctx, ctx->blk_index))
            break;
        int r = dp_action_perform(ctx);
        int c = cb(ctx, callback_priv);  // also for a failed block
        if (r != 0) {
            result = r;
            break;
        }
        if (c != 0) {
            result = c;
            break;
        }
    }
    if (ctx->action->end != nullptr) {
        const int r = ctx->action->end(ctx);
        if (result == 0)
            result = r;
    }
    // Release: a thread woken by loop_ended and loading it with acquire sees
    // the end without waiting for another look.
    ctx->finished.store(1, std::memory_order_release);
    return result;
}

uint64_t dp_action_inflight_us(const DP_ActionCtx *ctx, uint64_t *block, int *flush)
{
    const uint64_t since = ctx->inflight_since_ns.load(std::memory_order_acquire);
    if (since == 0)
        return 0;
    *block = ctx->inflight_block.load(std::memory_order_relaxed);
    if (flush != nullptr)
        *flush = ctx->inflight_flush.load(std::memory_order_relaxed);
    const uint64_t now = step_nanoseconds_of(step_clock_now());
    return now > since ? (now - since) / 1000 : 0;
}

int dp_action_perform_loop_detached(DP_ActionCtx *ctx, DP_ProgressCb cb, void *callback_priv,
                                    pthread_t *thread_out)
{
    auto *start = new (std::nothrow) LoopStart{ctx, cb, callback_priv};
    if (start == nullptr)
        return 1;
    // Default attributes: the worker inherits the caller's blocked signals.
    int r = pthread_create(thread_out, nullptr, perform_loop_thread, start);
    if (r != 0)
        delete start;
    return r;
}

void dp_raise_thread_prio(void)
{
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    int ret = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (ret != 0)
        dp_log(DP_LOG_ERROR, "pthread_setschedparam fail, ret %d\n", ret);
}
