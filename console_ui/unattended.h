// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --read / --write-zeros: every DEVICE tested at the same time,
// progress on standard error, a summary per disk on standard output.
#pragma once

#include "options.h"

// The run's exit status (STATUS_* of verdict.h).
int unattended_run(const CliOptions &options);
