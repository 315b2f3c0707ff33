// SPDX-License-Identifier: GPL-2.0-or-later
#include "io_priority.h"

#include "libdiskprobe.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's values as ioprio_set(2) gives them (<linux/ioprio.h> is not
// C++: a parameter there is named `class`).
constexpr int WHO_PROCESS = 1;
constexpr int CLASS_SHIFT = 13;

}  // namespace

int io_priority_set_this_thread(int io_class, int level)
{
    // glibc has no wrapper for ioprio_set.
    const long r = syscall(SYS_ioprio_set, WHO_PROCESS, static_cast<int>(gettid()), (io_class << CLASS_SHIFT) | level);
    return r == 0 ? 0 : errno;
}

int dp_action_set_io_priority(DP_ActionCtx *ctx, int io_class, int level)
{
    const bool known = (io_class == DP_IO_CLASS_BE && level >= 0 && level < DP_IO_LEVELS) ||
                       (io_class == DP_IO_CLASS_IDLE && level == 0) || (io_class == DP_IO_CLASS_NONE && level == 0);
    if (!known)
        return 1;
    ctx->io_class = io_class;
    ctx->io_level = level;
    return 0;
}

int dp_action_apply_io_priority(DP_ActionCtx *ctx)
{
    if (ctx->io_class == DP_IO_CLASS_NONE)
        return 0;
    ctx->io_priority_errno = io_priority_set_this_thread(ctx->io_class, ctx->io_level);
    return ctx->io_priority_errno;
}
