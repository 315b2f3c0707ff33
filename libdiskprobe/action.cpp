// SPDX-License-Identifier: GPL-2.0-or-later
// Opening and closing a run, the run's begin, block
// loop and end, and the worker's real-time priority.
#include "libdiskprobe.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "block_loop.h"
#include "open_error.h"
#include "step_time.h"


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

void dp_action_close(DP_ActionCtx *ctx)
{
    ctx->action->close(ctx);
    std::free(ctx->priv);
    delete ctx;
}

int dp_action_perform_loop(DP_ActionCtx *ctx, DP_ProgressCb cb, void *callback_priv)
{
    int result = ctx->action->begin != nullptr ? ctx->action->begin(ctx) : 0;
    if (result == 0)
        result = block_loop_run(ctx, cb, callback_priv);
    if (ctx->action->end != nullptr) {
        const int r = ctx->action->end(ctx);
        if (result == 0)
            result = r;
    }
    // Release: a thread that loads it with acquire sees the end of the run.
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

void dp_raise_thread_prio(void)
{
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    int ret = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (ret != 0)
        dp_log(DP_LOG_ERROR, "pthread_setschedparam fail, ret %d\n", ret);
}
