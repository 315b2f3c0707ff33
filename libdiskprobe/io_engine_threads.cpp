// SPDX-License-Identifier: GPL-2.0-or-later
// Where io_uring is refused: a thread per block in flight, each doing one
// positional transfer at a time. The threads are started by the loop's thread and
// so inherit its scheduling (the worker's real-time priority).
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "io_engine.h"
#include "libdiskprobe.h"
#include "step_time.h"

namespace {

// Carries requests with blocking pread and pwrite calls, in two ways behind the same kind of
// operations table. In the threaded way, requests gather in batch without the lock, submit moves
// them to waiting, a thread takes each one and puts its completion in done, and reap empties that.
// One mutex guards waiting, done and stopping. The other way runs its batch inside submit on the
// caller's thread and needs no lock. In both, a failed transfer shows up in its completion, not in
// submit's return value.
struct ThreadsEngine {
    std::mutex lock;
    std::condition_variable work_ready;  // a request waits, or stopping
    std::condition_variable done_ready;  // a completion waits
    std::deque<IoRequest> waiting;       // submitted, not yet taken by a thread
    std::deque<IoCompletion> done;       // completed, not yet reaped
    bool stopping = false;
    std::vector<IoRequest> batch;        // the loop's, until its submit
    std::vector<std::thread> threads;
};

// IoEngine is only declared in io_engine.h, so the pointer is an opaque handle: the cast back is
// valid only for one that this engine's own start handed out.
ThreadsEngine *of(IoEngine *engine) { return reinterpret_cast<ThreadsEngine *>(engine); }

void serve(ThreadsEngine *e)
{
    std::unique_lock<std::mutex> hold(e->lock);
    for (;;) {
        e->work_ready.wait(hold, [e] { return e->stopping || !e->waiting.empty(); });
        if (e->waiting.empty())
            return;  // stopping, and nothing left
        const IoRequest request = e->waiting.front();
        e->waiting.pop_front();
        hold.unlock();
        IoCompletion completion = io_transfer(request);
        hold.lock();
        // Stamped under the lock: the loop reaps completions in the order of
        // their times, as it does from the ring.
        completion.done = step_clock_now();
        e->done.push_back(completion);
        e->done_ready.notify_one();
    }
}

void stop_threads(ThreadsEngine *e)
{
    {
        std::lock_guard<std::mutex> hold(e->lock);
        // Set under the lock: otherwise a thread that had just found nothing to do could miss the
        // notify and sleep on, and the join would hang.
        e->stopping = true;
    }
    e->work_ready.notify_all();
    for (std::thread &t : e->threads)
        t.join();
}

// As many threads as can start, up to *depth (a user's RLIMIT_NPROC, a
// cgroup's pids.max may allow fewer): each is a block in flight.
int start(IoEngine **engine, int *depth)
{
    auto *e = new (std::nothrow) ThreadsEngine;
    if (e == nullptr)
        return ENOMEM;
    int refused = 0;
    try {
        e->batch.reserve(static_cast<size_t>(*depth));
        e->threads.reserve(static_cast<size_t>(*depth));
        for (int i = 0; i < *depth; ++i)
            e->threads.emplace_back(serve, e);
    } catch (const std::system_error &error) {
        refused = error.code().value() != 0 ? error.code().value() : EAGAIN;
    } catch (const std::bad_alloc &) {
        refused = ENOMEM;
    }
    if (e->threads.empty()) {
        delete e;
        return refused != 0 ? refused : EAGAIN;
    }
    *depth = static_cast<int>(e->threads.size());
    *engine = reinterpret_cast<IoEngine *>(e);
    return 0;
}

void queue(IoEngine *engine, const IoRequest &request) { of(engine)->batch.push_back(request); }

int submit(IoEngine *io)
{
    ThreadsEngine *engine = of(io);
    {
        std::lock_guard<std::mutex> hold(engine->lock);
        engine->waiting.insert(engine->waiting.end(), engine->batch.begin(), engine->batch.end());
    }
    if (engine->batch.size() == 1)
        engine->work_ready.notify_one();
    else
        engine->work_ready.notify_all();
    engine->batch.clear();
    return 0;
}

int reap(IoEngine *io, IoCompletion *out, int max, int64_t wait_us)
{
    ThreadsEngine *engine = of(io);
    std::unique_lock<std::mutex> hold(engine->lock);
    const auto any_done = [engine] { return !engine->done.empty(); };
    if (wait_us < 0)
        engine->done_ready.wait(hold, any_done);
    else if (wait_us > 0)
        (void)engine->done_ready.wait_for(hold, std::chrono::microseconds(wait_us), any_done);
    int n = 0;
    while (n < max && !engine->done.empty()) {
        out[n++] = engine->done.front();
        engine->done.pop_front();
    }
    return n;
}

void stop(IoEngine *engine)
{
    stop_threads(of(engine));
    delete of(engine);
}

}  // namespace

const IoEngineOps io_engine_threads = {DP_ENGINE_THREADS, start, queue, submit, reap, stop};
