// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "libdiskprobe.h"

// The line-oriented runner: its messages go to standard output.
int action_find_start_perform_until_interrupt(DP_Dev *dev, const char *action_name,
                                              DP_ProgressCb cb, void *callback_priv);
