// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/open_refusal.h"

#include <errno.h>

#include <cstring>
#include <optional>

#include "base/errno_text.h"
#include "disks/disk_inventory.h"

namespace {

// The kernel answers EBUSY to an exclusive open while anyone else holds the
// disk exclusively: the system's own holders show in the mount, swap and
// holder tables; anything else is a program such as a second run.
std::string held_exclusively(dev_t rdev)
{
    const std::optional<DiskInfo> info = disk_inventory_find(rdev);
    if (info && info->in_use)
        return "it is in use by the system (" + *info->in_use + ")";
    return "it is held open exclusively by another program (a second vardo run, a partitioning tool)";
}

}  // namespace

std::string open_refusal_reason(int error, dev_t rdev)
{
    switch (error) {
    case 0:
        return "";
    case EROFS:
        return "it is read-only";
    case EBUSY:
        return held_exclusively(rdev);
    case EACCES:
    case EPERM:
        return "no rights (" + errno_text(error) + ")";
    default:
        return errno_text(error);
    }
}

std::string open_refusal_text(bool for_writing, int error, dev_t rdev)
{
    const std::string text = for_writing ? "cannot be opened for writing" : "cannot be opened for reading";
    const std::string reason = open_refusal_reason(error, rdev);
    return reason.empty() ? text : text + ": " + reason;
}
