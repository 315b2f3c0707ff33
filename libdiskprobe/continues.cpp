// SPDX-License-Identifier: GPL-2.0-or-later
#include "continues.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace {

// Written by the handler, which may run on any thread that does not block
// SIGCONT: it must be lock-free to be safe there.
std::atomic<unsigned> continue_count{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

struct sigaction previous_action;

void count_continue(int sig, siginfo_t *info, void *ucontext)
{
    continue_count.fetch_add(1, std::memory_order_release);
    // The handler that was installed before ours still runs.
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction != nullptr)
            previous_action.sa_sigaction(sig, info, ucontext);
    } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        previous_action.sa_handler(sig);
    }
}

}  // namespace

int continues_install(void)
{
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_sigaction = count_continue;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        result = sigaction(SIGCONT, &action, &previous_action) == 0 ? 0 : 1;
    });
    return result;
}

unsigned continues_seen(void) { return continue_count.load(std::memory_order_acquire); }
