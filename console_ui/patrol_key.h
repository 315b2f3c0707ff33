// SPDX-License-Identifier: GPL-2.0-or-later
// The name of a disk's place in the patrol's state folder: who the drive
// is, whatever the kernel calls it now (after a reboot sdb may be another
// disk, and a replaced disk is another drive under the same name).
#pragma once

#include <string>

#include "record/disk_record.h"

// The disk's key in the state folder: "wwn-WWN" when its WWN is known, else
// "serial-MODEL_SERIAL" (or "serial-SERIAL" without a model), every byte
// but letters, digits, '.', '-' and '_' made '_'; "" when neither is known
// (a loop device, many USB bridges) or the key would not make a file name.
std::string patrol_key_of(const RecordDevice &device);
