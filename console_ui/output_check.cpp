// SPDX-License-Identifier: GPL-2.0-or-later
#include "output_check.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int first_failure_errno = 0;  // 0 while every write has gone through

}  // namespace

bool output_flush(void)
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // Keeps the first error only. The stream's error flag stays set, so later calls come back
        // here with errno 0; a failure known from that flag alone is stored as EIO.
        if (first_failure_errno == 0)
            first_failure_errno = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

void output_exit(int status)
{
    if (!output_flush()) {
        std::fprintf(stderr, "vardo-cli: cannot write to standard output: %s\n",
                     std::strerror(first_failure_errno));
        std::exit(status != 0 ? status : 1);
    }
    std::exit(status);
}

void output_exit_if_lost(void)
{
    // output_exit flushes again, fails on the same flag and prints the message.
    if (!output_flush())
        output_exit(1);
}
