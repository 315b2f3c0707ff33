// SPDX-License-Identifier: GPL-2.0-or-later
// One owner for each thing the library hands out to a run: a device
// (dp_dev_free) and an action's run on it (dp_action_close), so that every
// way out of a session, an error path included, closes them in the right
// order. A run holds a pointer to its device: declare the device first, so
// that it is released after the run.
#pragma once

#include <memory>

#include "libdiskprobe.h"

struct DevFree {
    void operator()(DP_Dev *dev) const noexcept { dp_dev_free(dev); }
};
struct ActionClose {
    void operator()(DP_ActionCtx *ctx) const noexcept { dp_action_close(ctx); }
};

using DevHandle = std::unique_ptr<DP_Dev, DevFree>;
using ActionHandle = std::unique_ptr<DP_ActionCtx, ActionClose>;

// The run of `action` on dev, or null when it cannot be opened (no rights,
// the disk in use or gone, no memory).
inline ActionHandle action_open(DP_Action *action, DP_Dev *dev)
{
    DP_ActionCtx *ctx = nullptr;
    if (dp_action_open(action, dev, &ctx) != 0)
        return nullptr;
    return ActionHandle(ctx);
}
