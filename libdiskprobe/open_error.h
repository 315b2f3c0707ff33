// SPDX-License-Identifier: GPL-2.0-or-later
// The reason of a failed dp_action_open(), kept per thread so that disks
// opened on different threads never see each other's.
#pragma once

// Called by dp_action_open() and the actions' open steps of the same thread.
void dp_action_open_error_set(int error);
