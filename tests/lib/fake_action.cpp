// SPDX-License-Identifier: GPL-2.0-or-later
#include "fake_action.h"

#include "fake_engine.h"

#include <errno.h>
#include <time.h>

#include <cstring>

namespace libtest {

// Plays an action whose every block goes as the test scripted it. Opening fills the private
// record, installs the answer function and starts a run on the fake engine, whose submit then
// calls back here for each block. Script and counters share one global without a lock.
Script script;

void sleep_ms(unsigned ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep writes the time left into t,
    // so the loop sleeps just the rest.
    timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

namespace {

FakeAnswer scripted_answer(uint64_t, size_t bytes)
{
    // Counting before comparing makes the first step 1, so a step left at 0 matches nothing.
    int step = ++script.performs;
    if (step == script.slow_step || script.slow_step < 0)
        sleep_ms(script.slow_ms);
    if (step == script.fail_step)
        return {-script.fail_value, true};
    if (step == script.errno_step)
        return {-script.errno_value};
    return {static_cast<long>(bytes)};
}

int fake_open(DP_ActionCtx *ctx)
{
    ++script.opens;
    auto *bytes = static_cast<unsigned char *>(ctx->priv);
    script.priv_was_zero = true;
    for (int i = 0; i < kFakePrivBytes; ++i)
        script.priv_was_zero = script.priv_was_zero && bytes[i] == 0;
    std::memset(ctx->priv, 0xA5, kFakePrivBytes);  // all of it is the action's to use
    if (script.open_result != 0)
        return script.open_result;
    fake_answer = scripted_answer;
    // No limit: more blocks than any test reaches.
    const uint64_t blocks = script.performs_total != 0 ? script.performs_total : uint64_t{1} << 40;
    if (fake_run_open(ctx, blocks, kFakeBlockBytes) != 0)
        return 1;
    // fake_run_open stored 2^40 here for an unlimited script; this puts the 0 back.
    ctx->performs_total = script.performs_total;
    return 0;
}

int fake_close(DP_ActionCtx *ctx)
{
    ++script.closes;
    return fake_run_close(ctx);
}

}  // namespace

DP_Action fake_action = {.name = "fake", .priv_data_size = kFakePrivBytes, .open = fake_open, .close = fake_close, .queues = true};

}  // namespace libtest
