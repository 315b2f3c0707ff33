// SPDX-License-Identifier: GPL-2.0-or-later
// deny_io_uring ERRNO PROGRAM [ARGS...]: runs PROGRAM with io_uring_setup
// refused (ERRNO: EPERM or ENOSYS), as a container's seccomp profile
// refuses it, through a seccomp filter of its own (prctl, classic BPF) that
// PROGRAM inherits across exec; every other system call is allowed.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#define DENY_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define DENY_ARCH AUDIT_ARCH_AARCH64
#else
#error "deny_io_uring knows no audit architecture for this machine"
#endif

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: deny_io_uring EPERM|ENOSYS PROGRAM [ARGS...]\n");
        return 125;
    }
    const unsigned refusal = std::strcmp(argv[1], "ENOSYS") == 0 ? ENOSYS : EPERM;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, DENY_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (refusal & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("deny_io_uring: seccomp");
        return 125;
    }
    execvp(argv[2], argv + 2);
    std::perror("deny_io_uring: exec");
    return 125;
}
