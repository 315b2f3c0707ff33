// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/runner.h"

#include <vector>

#include "base/errno_text.h"
#include "base/terminal_text.h"
#include "disks/disk_lock.h"
#include "dp_assert.h"
#include "session/dp_handles.h"
#include "unique_fd.h"

namespace {

// By the device number of the disk's node, so that the lock is the disk's
// whatever path led to it. An action on no block device (the suite's own)
// has no disk to lock: its result holds nothing and no problem.
DiskLockResult take_disk_lock(const DP_Dev *dev)
{
    int err = 0;
    const std::optional<dev_t> rdev =
        dev->dev_path != nullptr ? block_device_number_at(dev->dev_path, &err) : std::nullopt;
    if (!rdev)
        return DiskLockResult();
    return disk_lock_take(*rdev);
}

}  // namespace

int runner_run(const RunnerHooks *hooks, DP_Dev *dev, const char *action_name, DP_ProgressCb cb,
               void *callback_priv, int *interrupted)
{
    DP_ASSERT(dp_find_action(action_name) != nullptr);  // only built-in names are asked for
    if (interrupted != nullptr)
        *interrupted = 0;
    const ActionHandle ctx = action_open(action_name, dev);
    if (!ctx) {
        hooks->open_failed(dev);
        return 1;
    }
    const DiskLockResult lock = take_disk_lock(dev);
    if (!lock.problem.empty()) {
        if (hooks->lock_refused != nullptr)
            hooks->lock_refused(dev, lock.problem.c_str());
        else
            hooks->say("%s: not tested: %s\n", dev->dev_path, lock.problem.c_str());
        return 1;
    }
    std::vector<DiskRun> runs = {{ctx.get(), nullptr}};
    runs[0].block_done = cb;
    runs[0].block_priv = callback_priv;
    const MultiRunResult result = multi_runner_run(runs, MultiRunProgress{});
    if (result.setup_failed) {
        hooks->say("%s failed: %d\n", result.setup_call, result.setup_errno);
        return 1;
    }
    if (!runs[0].started) {
        // The first line is the program's documented one; the second says
        // what failed and why.
        const std::string path = dev->dev_path != nullptr ? terminal_safe(dev->dev_path) + " " : "";
        hooks->say("dp_action_perform_loop_detached fail\n");
        hooks->say("%snot tested: its worker thread could not be started (%s)\n", path.c_str(),
                   errno_text(runs[0].start_error).c_str());
        return 1;
    }
    if (interrupted != nullptr)
        *interrupted = result.interrupted ? 1 : 0;
    return 0;
}
