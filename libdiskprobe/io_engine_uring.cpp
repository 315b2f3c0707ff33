// SPDX-License-Identifier: GPL-2.0-or-later
// The io_uring engine (liburing): one ring per run, as many entries as
// blocks in flight, no polling thread of the kernel's, so that every block's
// completion is seen by the loop's own (real-time) thread.
#include <errno.h>
#include <liburing.h>

#include <new>

#include "io_engine.h"
#include "libdiskprobe.h"
#include "step_time.h"

namespace {

struct UringEngine {
    io_uring ring;
};

UringEngine *of(IoEngine *engine) { return reinterpret_cast<UringEngine *>(engine); }

int start(IoEngine **engine, int *depth)
{
    auto *e = new (std::nothrow) UringEngine{};
    if (e == nullptr)
        return ENOMEM;
    const int r = io_uring_queue_init(static_cast<unsigned>(*depth), &e->ring, 0);
    if (r < 0) {
        delete e;
        return -r;
    }
    *engine = reinterpret_cast<IoEngine *>(e);
    return 0;
}

void queue(IoEngine *engine, const IoRequest &request)
{
    // The ring has an entry for every request in flight; the loop never
    // queues more.
    io_uring_sqe *sqe = io_uring_get_sqe(&of(engine)->ring);
    if (request.write)
        io_uring_prep_write(sqe, request.fd, request.buf, static_cast<unsigned>(request.bytes),
                            static_cast<__u64>(request.offset));
    else
        io_uring_prep_read(sqe, request.fd, request.buf, static_cast<unsigned>(request.bytes),
                           static_cast<__u64>(request.offset));
    io_uring_sqe_set_data64(sqe, request.tag);
}

int submit(IoEngine *engine)
{
    for (;;) {
        // Entries the kernel did not take yet stay in the ring for the next
        // submit; only a refusal of the whole call is an error.
        const int r = io_uring_submit(&of(engine)->ring);
        if (r >= 0)
            return 0;
        if (r != -EINTR)
            return r;
    }
}

int wait_one(io_uring *ring, io_uring_cqe **cqe, int64_t wait_us)
{
    if (wait_us < 0)
        return io_uring_wait_cqe(ring, cqe);
    __kernel_timespec limit{};
    limit.tv_sec = wait_us / 1000000;
    limit.tv_nsec = wait_us % 1000000 * 1000;
    return io_uring_wait_cqe_timeout(ring, cqe, &limit);
}

int reap(IoEngine *engine, IoCompletion *out, int max, int64_t wait_us)
{
    int n = 0;
    while (n < max) {
        io_uring_cqe *cqe = nullptr;
        const bool wait = n == 0 && wait_us != 0;
        int r = wait ? wait_one(&of(engine)->ring, &cqe, wait_us) : io_uring_peek_cqe(&of(engine)->ring, &cqe);
        if (r == -EINTR && wait)
            continue;  // SIGCONT's handler; the loop times the blocks itself
        if (r < 0 || cqe == nullptr)
            break;
        out[n].tag = io_uring_cqe_get_data64(cqe);
        out[n].result = cqe->res;
        out[n].done = step_clock_now();
        io_uring_cqe_seen(&of(engine)->ring, cqe);
        n += 1;
    }
    return n;
}

void stop(IoEngine *engine)
{
    io_uring_queue_exit(&of(engine)->ring);
    delete of(engine);
}

}  // namespace

const IoEngineOps io_engine_uring = {DP_ENGINE_IO_URING, start, queue, submit, reap, stop};
