// SPDX-License-Identifier: GPL-2.0-or-later
// How long the kernel waits for one command to a disk before it aborts the
// command and resets its way to the disk: the SCSI layer's per-device
// timer, sysfs device/timeout (SCSI, SATA and USB disks behind the SCSI
// layer), and the block layer's default of 30 s for the others. A block
// that waits longer did not get its answer in the kernel's own time.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "disks/disk_inventory.h"

constexpr uint64_t DISK_COMMAND_TIMEOUT_DEFAULT_S = 30;

// In microseconds, for the disk with this device number.
uint64_t disk_command_timeout_us(const InventoryRoots &roots, dev_t rdev);
