// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --rewrite-failing REPORT.json --destroy DEVICE: of the failing
// sectors of a read test's report of that disk, each read first and zeros
// written over only those whose read still fails, each read back, with
// SMART before and after; its summary on standard output
// and, with --report DIR, its own report NAME-YYYYMMDDTHHMMSSZ-rewrite.json.
#pragma once

#include "options.h"

// The run's exit status: 0 every named sector reads well now, 2 some
// still fail, 4 interrupted, 1 refused or not done (a read failed with an
// error no write mends).
int rewrite_failing_run(const CliOptions &options);
