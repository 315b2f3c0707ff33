// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/standard_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool is_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

bool standard_fds_ensure_open(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!is_closed(fd))
            continue;
        // The lowest free descriptor is this one, the lower ones being open.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0)
            return false;
        if (opened != fd) {
            const int moved = dup2(opened, fd);
            close(opened);
            if (moved != fd)
                return false;
        }
    }
    return true;
}
