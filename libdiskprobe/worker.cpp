// SPDX-License-Identifier: GPL-2.0-or-later
// The worker thread of a run: the only thread the library starts for one.
#include "libdiskprobe.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <new>

namespace {

struct WorkerStart {
    DP_WorkerBody body;
    void *arg;
};

void *worker_main(void *start_arg)
{
    const WorkerStart start = *static_cast<WorkerStart *>(start_arg);
    delete static_cast<WorkerStart *>(start_arg);
    // This thread takes SIGCONT itself, so that the continue is counted
    // before the block it interrupted is timed.
    sigset_t sigcont;
    sigemptyset(&sigcont);
    sigaddset(&sigcont, SIGCONT);
    pthread_sigmask(SIG_UNBLOCK, &sigcont, nullptr);
    start.body(start.arg);
    return nullptr;
}

}  // namespace

int dp_worker_start(DP_WorkerBody body, void *arg, pthread_t *thread_out)
{
    auto *start = new (std::nothrow) WorkerStart{body, arg};
    if (start == nullptr)
        return ENOMEM;
    // Default attributes: the worker inherits the caller's blocked signals
    // and scheduling.
    const int r = pthread_create(thread_out, nullptr, worker_main, start);
    if (r != 0)
        delete start;
    return r;
}
