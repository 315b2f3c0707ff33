// SPDX-License-Identifier: GPL-2.0-or-later
// One test per disk at a time, across every vardo process of the machine: a
// test holds flock(2) on /run/vardo/MAJ:MIN.lock, named by the disk's device
// number so that two paths to one disk meet on one lock. The kernel drops
// the lock with its holder's last descriptor, so a killed run leaves
// nothing held. The lock is taken without waiting (LOCK_NB): a disk under
// test is refused, never queued for.
//
// The holder writes its pid into the file, for the refusal's message; the
// refusal names that run only when the pid is a live vardo process, else
// the process that /proc/locks gives as the holder. The folder is root's,
// 0700 (made so when missing, closed to others when it is root's 0755 of an
// earlier version; refused when it is a symbolic link, owned by another
// user or writable by group or others), the lock files 0600 (one of another
// mode is replaced: anyone may have opened it), so that only root can hold
// a disk's lock. A caller other than root (a member of the disk's group)
// tests unlocked, saying so.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"

inline constexpr const char *DISK_LOCK_DIR = "/run/vardo";

struct DiskLockResult {
    UniqueFd held;        // valid: the lock is ours until this closes
    bool busy = false;    // another run holds it
    std::string problem;  // why it was not taken: "being tested by ..." or the folder's fault
    // The test goes on without the lock: a caller other than root (a member
    // of the disk's group), who can neither take nor look at root's locks.
    // Said to the user.
    std::string unlocked;
};

// Takes the lock of the disk rdev without waiting. Called by the thread that
// then starts the disk's test; the descriptor is close-on-exec, so that no
// child (smartctl) keeps the disk held after the run.
DiskLockResult disk_lock_take(dev_t rdev, const std::string &dir = DISK_LOCK_DIR);

// Whether another run holds the lock of rdev now, changing nothing: no
// folder or file is made, and a shared lock is held only for the look.
// held stays invalid; busy and problem as for disk_lock_take.
DiskLockResult disk_lock_probe(dev_t rdev, const std::string &dir = DISK_LOCK_DIR);

// The lock file's name in the folder: "8:16.lock".
std::string disk_lock_file_name(dev_t rdev);
