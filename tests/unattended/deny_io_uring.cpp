// SPDX-License-Identifier: GPL-2.0-or-later
// deny_io_uring ERRNO PROGRAM [ARGS...]: runs PROGRAM with io_uring_setup
// refused (ERRNO: EPERM or ENOSYS), as a container's seccomp profile
// refuses it, through a seccomp filter that PROGRAM inherits across exec;
// every other system call is allowed.
#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "syscall_refusal.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: deny_io_uring EPERM|ENOSYS PROGRAM [ARGS...]\n");
        return 125;
    }
    const unsigned refusal = std::strcmp(argv[1], "ENOSYS") == 0 ? ENOSYS : EPERM;
    if (!rig::refuse_syscall(__NR_io_uring_setup, refusal)) {
        std::perror("deny_io_uring: seccomp");
        return 125;
    }
    execvp(argv[2], argv + 2);
    std::perror("deny_io_uring: exec");
    return 125;
}
