// SPDX-License-Identifier: GPL-2.0-or-later
#include "submit_gate.h"

#include <time.h>

#include <algorithm>

#include "step_time.h"

// Each answer above 0 counts, so a block put off three times adds three waits.
uint64_t gate_ask(DP_ActionCtx *ctx, uint64_t block)
{
    if (ctx->gate == nullptr)
        return 0;
    const uint64_t us = ctx->gate(ctx->gate_priv, block);
    if (us != 0)
        ctx->gate_waits.fetch_add(1, std::memory_order_relaxed);
    return us;
}

void gate_note_waited(DP_ActionCtx *ctx, uint64_t us)
{
    ctx->gate_waited_us.fetch_add(us, std::memory_order_relaxed);
}

// The gate is asked again after each full wait, and only an answer of 0 lets the block go.
bool gate_wait_idle(DP_ActionCtx *ctx, uint64_t block)
{
    for (uint64_t wait_us = gate_ask(ctx, block); wait_us != 0; wait_us = gate_ask(ctx, block)) {
        const timespec t0 = step_clock_now();
        uint64_t waited = 0;
        // Relaxed: as in the block loop, the flag publishes nothing else.
        while (waited < wait_us && !ctx->interrupt.load(std::memory_order_relaxed)) {
            const uint64_t slice = std::min(wait_us - waited, DP_GATE_SLICE_US);
            const timespec pause = {static_cast<time_t>(slice / 1000000), static_cast<long>(slice % 1000000 * 1000)};
            nanosleep(&pause, nullptr);
            // Measured from the start of the wait rather than summed from slices, so a sleep that
            // overruns or is cut short by a signal is counted as it was.
            waited = step_elapsed_us(t0, step_clock_now());
        }
        // Before the interrupt check, so that a wait broken off still adds its time.
        gate_note_waited(ctx, waited);
        if (ctx->interrupt.load(std::memory_order_relaxed))
            return false;
    }
    return true;
}

// A null gate removes the gate: gate_ask() then answers 0 without counting.
int dp_action_set_gate(DP_ActionCtx *ctx, DP_SubmitGate gate, void *gate_priv)
{
    ctx->gate = gate;
    ctx->gate_priv = gate_priv;
    return 0;
}
