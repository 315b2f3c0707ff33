// SPDX-License-Identifier: GPL-2.0-or-later
// Another process as /proc tells it: whether a pid that a file names is
// still the process that wrote it. A pid is reused once its process has
// ended, so a pid alone names no one; its start time with it does.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// When the process started, in seconds since the Unix epoch (as
// Prometheus's process_start_time_seconds: the boot time of /proc/stat plus
// the start of /proc/PID/stat in clock ticks); none when there is no such
// process.
std::optional<double> process_start_unix(pid_t pid);

// Whether pid is alive and started at start_unix: within 2 s, as the boot
// time that /proc/stat gives moves by a second with the clock's corrections.
bool process_is(pid_t pid, double start_unix);

// The kernel's name of the process (/proc/PID/comm, at most 15 bytes),
// control characters made '?'; "" when there is no such process.
std::string process_comm(pid_t pid);

// Whether the process is one of vardo's programs (vardo-cli, vardo-curses).
bool process_is_vardo(pid_t pid);

// Whether the process has ended (its first thread is a zombie) but the
// kernel keeps it: another of its threads waits uninterruptibly (state D),
// as a read of a disk that does not answer does, and no signal ends it.
bool process_held_by_kernel(pid_t pid);
