// SPDX-License-Identifier: GPL-2.0-or-later
#include "disk_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "blkio.h"
#include "fake_action.h"
#include "builtin_actions.h"
#include "worker_loop.h"

namespace libtest {

namespace {

// Carries run_action's options and record to record_block through the loop's void pointer. Both
// are borrowed from the caller's frame, so the loop must be over before that frame goes;
// run_detached keeps to this by joining the worker.
struct Watch {
    const RunOptions *options;
    RunRecord *record;
};

int record_block(DP_ActionCtx *ctx, void *callback_priv)
{
    auto *watch = static_cast<Watch *>(callback_priv);
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    BlockSeen seen{ctx->blk_index, ctx->blk_access_errno, ctx->blk_access_time, false};
    const std::string *content = watch->options->content;
    // blk_index is already one past the block just handled: the first block arrives as 1 and
    // starts at byte 0.
    uint64_t start = (ctx->blk_index - 1) * ctx->blk_size;
    if (content != nullptr && seen.error == 0 && start < content->size()) {
        // The last block may be partial: with content of 4 blocks and 512 bytes, the fifth
        // compares 512 bytes.
        size_t length = std::min<uint64_t>(ctx->blk_size, content->size() - start);
        seen.content_ok = std::memcmp(priv->buf, content->data() + start, length) == 0;
    }
    watch->record->blocks.push_back(seen);
    // The block is already stored, so size() - 1 is its 0-based number. The options are read anew
    // for each block, so `then` may move after_block and be called again.
    if (watch->record->blocks.size() - 1 == watch->options->after_block && watch->options->then)
        watch->options->then();
    return 0;
}

int run_detached(DP_ActionCtx *ctx, Watch *watch)
{
    pthread_t worker;
    int r = libtest::start_loop_on_worker(ctx, record_block, watch, &worker);
    if (r != 0)
        return r;
    // The front ends poll the flag; so does this, then joins.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ctx->finished.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < deadline)
        sleep_ms(5);
    // Past the deadline the loop is asked to stop, as the join below would otherwise wait for the
    // whole run.
    if (!ctx->finished.load(std::memory_order_relaxed))
        ctx->interrupt.store(1, std::memory_order_relaxed);
    // The join also orders the worker's writes before the caller's reads of record and context, so
    // relaxed loads are enough above.
    pthread_join(worker, nullptr);
    return 0;
}

}  // namespace

RunRecord run_action(const char *action_name, const std::string &device, uint64_t capacity,
                     const RunOptions &options)
{
    RunRecord record;
    DP_Action *action = libtest::builtin_action(action_name);
    if (action == nullptr)
        throw std::runtime_error(std::string("no action ") + action_name);
    OwnedDev dev(device, capacity);
    DP_ActionCtx *ctx = nullptr;
    // A refused open leaves no context to run or close: loop_result keeps its -1 and blocks stays
    // empty.
    record.open_result = dp_action_open(action, dev.get(), &ctx);
    if (record.open_result != 0)
        return record;
    record.blk_size = ctx->blk_size;
    record.blks_total = ctx->blks_total;
    record.performs_total = ctx->performs_total;
    Watch watch{&options, &record};
    if (options.detached)
        record.loop_result = run_detached(ctx, &watch);
    else
        record.loop_result = dp_action_perform_loop(ctx, record_block, &watch);
    record.performs_executed = ctx->performs_executed;
    record.finished = ctx->finished.load();
    dp_action_close(ctx);
    return record;
}

std::string read_file(const std::string &path, uint64_t size)
{
    std::string content(size, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    uint64_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, content.data() + done, size - done, static_cast<off_t>(done));
        // 0 is the end of the file before `size` bytes: it throws too, so a returned string is
        // always full.
        if (got <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot read " + path);
        }
        done += static_cast<uint64_t>(got);
    }
    ::close(fd);
    return content;
}

}  // namespace libtest
