// SPDX-License-Identifier: GPL-2.0-or-later
// A run's block loop on the library's worker (dp_worker_start) at its
// real-time priority, as the session's workers run it.
#pragma once

#include <pthread.h>

#include <new>

#include "libdiskprobe.h"

namespace libtest {

struct WorkerLoop {
    DP_ActionCtx *ctx;
    DP_ProgressCb cb;
    void *callback_priv;
};

inline void worker_loop_body(void *arg)
{
    const WorkerLoop loop = *static_cast<WorkerLoop *>(arg);
    delete static_cast<WorkerLoop *>(arg);
    dp_raise_thread_prio();
    (void)dp_action_perform_loop(loop.ctx, loop.cb, loop.callback_priv);
}

// 0, or dp_worker_start's errno; the caller joins *thread.
inline int start_loop_on_worker(DP_ActionCtx *ctx, DP_ProgressCb cb, void *callback_priv, pthread_t *thread)
{
    auto *loop = new (std::nothrow) WorkerLoop{ctx, cb, callback_priv};
    if (loop == nullptr)
        return 1;
    const int r = dp_worker_start(worker_loop_body, loop, thread);
    if (r != 0)
        delete loop;
    return r;
}

}  // namespace libtest
