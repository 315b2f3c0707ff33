// SPDX-License-Identifier: GPL-2.0-or-later
// Why a disk could not be opened for its test, in the words of a run's
// summary: the library's reason (dp_action_open_error()) and, for a disk
// that another holder has exclusively, whether that holder is the system
// (a mount, swap, a RAID or dm device) or some other program.
#pragma once

#include <sys/types.h>

#include <string>

// "cannot be opened for writing: it is read-only",
// "cannot be opened for reading: no rights (Permission denied)", ...
// error 0 (no reason known) gives the first part alone. Reads sysfs and
// the mount and swap tables for EBUSY.
std::string open_refusal_text(bool for_writing, int error, dev_t rdev);
// The reason alone ("it is read-only"); "" for error 0.
std::string open_refusal_reason(int error, dev_t rdev);
