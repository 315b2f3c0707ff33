// SPDX-License-Identifier: GPL-2.0-or-later
// Seams of the disk list for tests: the same code the programs run, pointed
// at fixture files instead of the kernel's. The programs always use
// "/proc/partitions" and "/sys/block".
#pragma once

#include "libdiskprobe.h"

bool dev_is_whole_disk(const char *name);
void dev_list_build(DP_DevList *list, const char *partitions_path);
void dev_modelname_fill(DP_Dev *dev, const char *sys_block_root);
DP_DevList *dp_dev_list_from(const char *partitions_path, const char *sys_block_root);
// A list and every device on it.
void dp_dev_list_free(DP_DevList *list);
