// SPDX-License-Identifier: GPL-2.0-or-later
#include "fake_action.h"

#include <errno.h>
#include <time.h>

#include <cstring>

namespace libtest {

// Implements an action whose callbacks count their calls in the shared script and take their
// results from it, so a test can stage a delay, an errno or a failure at a chosen step. The
// counters are plain ints without a lock.
Script script;

void sleep_ms(unsigned ms)
{
    timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

namespace {

int fake_open(DP_ActionCtx *ctx)
{
    ++script.opens;
    auto *bytes = static_cast<unsigned char *>(ctx->priv);
    script.priv_was_zero = true;
    for (int i = 0; i < kFakePrivBytes; ++i)
        script.priv_was_zero = script.priv_was_zero && bytes[i] == 0;
    std::memset(ctx->priv, 0xA5, kFakePrivBytes);  // all of it is the action's to use
    ctx->performs_total = script.performs_total;
    return script.open_result;
}

int fake_perform(DP_ActionCtx *)
{
    // Counting before the comparisons makes the first call step 1, so the default 0 in fail_step
    // or errno_step matches no step.
    int step = ++script.performs;
    if (step == script.slow_step || script.slow_step < 0)
        sleep_ms(script.slow_ms);
    // Set after the sleep, because an interrupted nanosleep would overwrite errno.
    if (step == script.errno_step)
        errno = script.errno_value;
    return step == script.fail_step ? script.fail_value : 0;
}

int fake_close(DP_ActionCtx *)
{
    ++script.closes;
    return 0;
}

}  // namespace

DP_Action fake_action = {"fake", kFakePrivBytes, fake_open, fake_perform, fake_close, nullptr};

}  // namespace libtest
