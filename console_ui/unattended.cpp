// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended.h"

#include <cstdio>

#include "verdict.h"

int unattended_run(const CliOptions &)
{
    std::fputs("vardo-cli: unattended tests are not available in this build yet\n", stderr);
    return STATUS_NOT_TESTED;
}
