// SPDX-License-Identifier: GPL-2.0-or-later
#include "queued_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "blkio.h"
#include "unique_fd.h"

namespace {

// Memory aligned to a page, as transfers on an O_DIRECT descriptor need it. Null on failure;
// std::free releases it.
void *page_aligned(uint64_t bytes)
{
    void *p = nullptr;
    return posix_memalign(&p, static_cast<size_t>(sysconf(_SC_PAGESIZE)), bytes) == 0 ? p : nullptr;
}

// The same device again, without O_DSYNC (open flags other than the status
// flags cannot be changed on an open descriptor), through the descriptor's
// own link so that no other node can be met; not exclusive, as the first
// open holds the disk so. -1 unless it is the same device.
int reopen_without_dsync(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int again = ::open(link, O_WRONLY | O_DIRECT | O_NOATIME | O_LARGEFILE | O_CLOEXEC);
    if (again < 0)
        return -1;
    // The first descriptor's device number is the reference. Without one, or when the second open
    // gives another number or none, the new descriptor is closed again, so a failure leaves
    // nothing open.
    const std::optional<dev_t> held = block_device_number_of(fd);
    if (!held || block_device_number_of(again) != held) {
        ::close(again);
        return -1;
    }
    return again;
}

// With more than one block in flight, each its own buffer (a read's, a
// filled write's); one block at a time reads into the test's own buffer, as
// the zeros of a write come from it.
bool allocate_buffers(DP_ActionCtx *ctx, QueuedRun *run)
{
    // A write without a fill sends the same zeros for each block, so even at depth 32 the blocks
    // in flight share one buffer and the pool stays empty.
    if (run->depth_max == 1 || (run->write && ctx->action->fill == nullptr))
        return true;
    try {
        for (int i = 0; i < run->depth_max; ++i) {
            void *buf = page_aligned(ctx->blk_size);
            // Thrown so that a failed allocation and a failed push_back leave by the same path.
            if (buf == nullptr)
                throw std::bad_alloc();
            run->buffers.push_back(buf);
        }
        // The copy has room for the whole pool, so handing a borrowed buffer back never needs new
        // memory.
        run->free_buffers = run->buffers;
    } catch (const std::bad_alloc &) {
        // This frees the run itself, with its own descriptor: after false the caller must not
        // touch or free it.
        queued_run_free(run);
        return false;
    }
    return true;
}

}  // namespace

// An empty pool means the shared block. Otherwise a buffer must be free: the caller keeps no more
// than depth_max blocks in flight and gives each buffer back.
void *QueuedRun::take_buffer()
{
    if (buffers.empty())
        return zeros;
    void *buf = free_buffers.back();
    free_buffers.pop_back();
    return buf;
}

// The shared block is not put in the pool, or it would later be freed as if the run owned it.
void QueuedRun::give_buffer(void *buf)
{
    if (!buffers.empty())
        free_buffers.push_back(buf);
}

QueuedRun *queued_run_new(DP_ActionCtx *ctx, int depth, bool write_cache)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    auto *run = new (std::nothrow) QueuedRun;
    if (run == nullptr)
        return nullptr;
    run->depth_max = depth == DP_QUEUE_AUTO ? DP_QUEUE_PROBE_DEPTHS[3] : depth;
    run->write = ctx->action->writes;
    run->zeros = priv->buf;
    run->write_cache = write_cache;
    run->fd = priv->fd;
    if (write_cache) {
        run->own_fd = reopen_without_dsync(priv->fd);
        if (run->own_fd < 0) {
            dp_log(DP_LOG_ERROR, "%s cannot be opened again for writing through its cache\n",
                   ctx->dev->dev_path);
            delete run;
            return nullptr;
        }
        run->fd = run->own_fd;
    }
    if (!allocate_buffers(ctx, run))
        return nullptr;
    run->ops = &io_engine_uring;
    int room = run->depth_max;
    const int refused = run->ops->start(&run->engine, &room);
    if (refused != 0) {
        run->engine = nullptr;
        run->refused_errno = refused;
        run->ops = run->depth_max > 1 ? &io_engine_threads : &io_engine_sync;
    }
    return run;
}

// depth_max keeps its default of 1 and the pool stays empty, so take_buffer() hands out the test's
// own block. The engine is not started yet.
QueuedRun *queued_run_new_on(DP_ActionCtx *ctx, const IoEngineOps *ops)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    auto *run = new (std::nothrow) QueuedRun;
    if (run == nullptr)
        return nullptr;
    run->write = ctx->action->writes;
    run->zeros = priv->buf;
    run->fd = priv->fd;
    run->ops = ops;
    return run;
}

int queued_run_use_engine(DP_ActionCtx *ctx, const IoEngineOps *ops)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    // Replacing an existing run would lose its engine and buffers.
    if (priv->queued != nullptr)
        return 1;
    priv->queued = queued_run_new_on(ctx, ops);
    if (priv->queued == nullptr)
        return 1;
    ctx->queue_engine.store(ops->engine, std::memory_order_relaxed);
    return 0;
}

int queued_run_start_engine(DP_ActionCtx *ctx, QueuedRun *run)
{
    int room = run->depth_max;
    if (run->ops->start(&run->engine, &room) == 0) {
        // With depth 32 and room for 5, the loop must keep to 5 in flight. The other 27 buffers,
        // if there is a pool, stay in it until the run is freed.
        if (room < run->depth_max) {
            dp_log(DP_LOG_WARNING, "%s: only %d threads could start; up to %d blocks in flight\n",
                   ctx->dev->dev_path, room, room);
            run->depth_max = room;
            ctx->queue_depth.store(room, std::memory_order_relaxed);
        }
        return 0;
    }
    dp_log(DP_LOG_WARNING, "%s: no thread for the blocks in flight; one block at a time\n",
           ctx->dev->dev_path);
    // The last resort changes engine and depth together, and the context's figures with them, so
    // that what is reported matches what runs.
    run->ops = &io_engine_sync;
    run->depth_max = 1;
    ctx->queue_engine.store(DP_ENGINE_SYNC, std::memory_order_relaxed);
    ctx->queue_depth.store(1, std::memory_order_relaxed);
    room = 1;
    if (run->ops->start(&run->engine, &room) == 0)
        return 0;
    run->engine = nullptr;
    dp_log(DP_LOG_ERROR, "%s: no engine for the blocks could start\n", ctx->dev->dev_path);
    return 1;
}

// The null left behind makes a second call do nothing, so queued_run_free() may follow an earlier
// stop.
void queued_run_stop_engine(QueuedRun *run)
{
    if (run->engine != nullptr)
        run->ops->stop(run->engine);
    run->engine = nullptr;
}

void queued_run_free(QueuedRun *run)
{
    if (run == nullptr)
        return;
    // The engine stops first, since its transfers may still use the buffers and the descriptor
    // released below.
    queued_run_stop_engine(run);
    for (void *buf : run->buffers)
        std::free(buf);
    // Only the descriptor opened here is closed; priv's descriptor and block are left to their
    // owner.
    if (run->own_fd >= 0)
        ::close(run->own_fd);
    delete run;
}
