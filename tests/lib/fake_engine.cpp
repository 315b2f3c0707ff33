// SPDX-License-Identifier: GPL-2.0-or-later
#include "fake_engine.h"

#include <errno.h>

#include <deque>
#include <new>
#include <vector>

#include "blkio.h"
#include "queued_run.h"
#include "step_time.h"

namespace libtest {

// Stands in for a disk engine entirely in memory. Queued requests gather in a batch, submit turns
// them into completions through the test's answer function, and reap hands those out in order.
// fake_run_open ties a context to this table of operations, and fake_run_close frees the run.
std::function<FakeAnswer(uint64_t block, size_t bytes)> fake_answer;

namespace {

struct FakeEngine {
    std::vector<IoRequest> batch;
    std::deque<IoCompletion> done;
};

// Valid only for handles made by start, which are FakeEngine objects behind an opaque pointer.
FakeEngine *of(IoEngine *engine) { return reinterpret_cast<FakeEngine *>(engine); }

int start(IoEngine **engine, int *depth)
{
    *depth = 1;
    auto *e = new (std::nothrow) FakeEngine;
    if (e == nullptr)
        return ENOMEM;
    *engine = reinterpret_cast<IoEngine *>(e);
    return 0;
}

void queue(IoEngine *engine, const IoRequest &request) { of(engine)->batch.push_back(request); }

int submit(IoEngine *engine)
{
    FakeEngine *e = of(engine);
    std::vector<IoRequest> batch;
    // Emptying the queue first means a refused submit drops the rest of its batch instead of
    // leaving it for the next one.
    batch.swap(e->batch);
    for (const IoRequest &request : batch) {
        const uint64_t block = request.tag;
        const FakeAnswer answer =
            fake_answer ? fake_answer(block, request.bytes) : FakeAnswer{static_cast<long>(request.bytes)};
        // Completions already made from this batch stay in done and can still be reaped.
        if (answer.refuse)
            return static_cast<int>(answer.result);
        e->done.push_back({request.tag, answer.result, step_clock_now()});
    }
    return 0;
}

int reap(IoEngine *engine, IoCompletion *out, int max, int64_t)
{
    FakeEngine *e = of(engine);
    int n = 0;
    while (n < max && !e->done.empty()) {
        out[n++] = e->done.front();
        e->done.pop_front();
    }
    return n;
}

void stop(IoEngine *engine) { delete of(engine); }

}  // namespace

const IoEngineOps fake_engine = {DP_ENGINE_SYNC, start, queue, submit, reap, stop};

int fake_run_open(DP_ActionCtx *ctx, uint64_t blocks, uint64_t blk_size)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    // The record may hold fill bytes, as fake_open leaves it, so these fields need real values
    // before the run is set up.
    priv->fd = -1;
    priv->buf = nullptr;
    priv->queued = nullptr;
    ctx->blk_size = blk_size;
    ctx->blks_total = ctx->performs_total = blocks;
    // An unlimited script gives 2^40 * 4096 = 2^52 bytes, well within 64 bits.
    ctx->dev_bytes = blocks * blk_size;
    return queued_run_use_engine(ctx, &fake_engine);
}

int fake_run_close(DP_ActionCtx *ctx)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    queued_run_free(priv->queued);
    priv->queued = nullptr;
    return 0;
}

}  // namespace libtest
