// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "libdiskprobe.h"

// The full-screen form of the shared runner: its messages go to the
// standard screen and a failed open is shown in an "Error" box.
// *interrupted tells whether a signal ended the run.
int action_find_start_perform_until_interrupt(DP_Dev *dev, const char *action_name,
                                              DP_ProgressCb cb, void *callback_priv,
                                              int *interrupted);
