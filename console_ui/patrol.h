// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --patrol DEVICE...: the patrol read of disks in service. Each
// disk's read test keeps its place in the state folder PATROL_STATE_DIR,
// one file a disk named by its key (its WWN, else its model and serial):
// the test's checkpoint, sealed and written over every few seconds as any
// checkpoint is, so that the next start after a stop, a kill or a reboot
// goes on from its first block not done, to the report of the whole pass.
// A complete pass is kept beside it under KEY-YYYYMMDDTHHMMSSZ (the pass's
// start) and the next start begins a new pass: the schedule is whoever
// starts the patrol (contrib/systemd's monthly timer).
#pragma once

#include <string>

#include "options.h"
#include "record/disk_record.h"
#include "writers/report_seal.h"

inline const std::string PATROL_STATE_DIR = std::string(SEAL_KEY_DIR) + "/patrol";

// The run's exit status (STATUS_* of verdict.h).
int patrol_run(const CliOptions &options);
