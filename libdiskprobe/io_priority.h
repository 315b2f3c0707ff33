// SPDX-License-Identifier: GPL-2.0-or-later
// The I/O priority of the thread that runs a block loop (ioprio_set(2)), so
// that a scheduler that honours priorities serves a machine's own requests
// before a low-priority test's.
#pragma once

// On the thread whose requests it concerns: that thread's I/O priority
// (IOPRIO_WHO_PROCESS with the thread's own id: a thread id names one
// thread, a process id its main thread only). 0, or the errno of the call
// (EPERM for a class the caller may not take, EINVAL for one the kernel
// does not know).
int io_priority_set_this_thread(int io_class, int level);
