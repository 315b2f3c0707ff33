// SPDX-License-Identifier: GPL-2.0-or-later
// One block at a time on the loop's own thread, its transfer done in the
// submit: the engine of every run without a queue (depth 1, writes through
// O_DSYNC), and the last way out of a queued one.
#include <errno.h>
#include <unistd.h>

#include <deque>
#include <new>
#include <vector>

#include "io_engine.h"
#include "libdiskprobe.h"
#include "step_time.h"

IoCompletion io_transfer(const IoRequest &r)
{
    errno = 0;
    const ssize_t n = r.write ? ::pwrite(r.fd, r.buf, r.bytes, r.offset) : ::pread(r.fd, r.buf, r.bytes, r.offset);
    const int transfer_errno = errno != 0 ? errno : EIO;
    return {r.tag, n >= 0 ? static_cast<long>(n) : -static_cast<long>(transfer_errno), {}};
}

namespace {

struct SyncEngine {
    std::vector<IoRequest> batch;
    std::deque<IoCompletion> done;
};

SyncEngine *sync_of(IoEngine *engine) { return reinterpret_cast<SyncEngine *>(engine); }

int sync_start(IoEngine **engine, int *depth)
{
    *depth = 1;
    auto *e = new (std::nothrow) SyncEngine;
    if (e == nullptr)
        return ENOMEM;
    *engine = reinterpret_cast<IoEngine *>(e);
    return 0;
}

void sync_queue(IoEngine *engine, const IoRequest &request) { sync_of(engine)->batch.push_back(request); }

int sync_submit(IoEngine *engine)
{
    SyncEngine *e = sync_of(engine);
    for (const IoRequest &request : e->batch) {
        IoCompletion completion = io_transfer(request);
        completion.done = step_clock_now();
        e->done.push_back(completion);
    }
    e->batch.clear();
    return 0;
}

int sync_reap(IoEngine *engine, IoCompletion *out, int max, int64_t)
{
    SyncEngine *e = sync_of(engine);
    int n = 0;
    while (n < max && !e->done.empty()) {
        out[n++] = e->done.front();
        e->done.pop_front();
    }
    return n;
}

void sync_stop(IoEngine *engine) { delete sync_of(engine); }

}  // namespace

const IoEngineOps io_engine_sync = {DP_ENGINE_SYNC, sync_start, sync_queue, sync_submit, sync_reap, sync_stop};
