// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/smartctl_run.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char **environ;

namespace {

int64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
};

// smartctl in a process group of its own, so that a stand-in's children die
// with it; with the default signal dispositions and no signal blocked, as a
// program started from a shell expects (the runner blocks the termination
// signals in this process); and at the ordinary priority, not the real-time
// one of a test worker that may be the thread starting it.
int spawn_smartctl(std::vector<std::string> argv_text, int stdout_fd, pid_t *pid)
{
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, stdout_fd, 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    const sched_param ordinary = {};
    posix_spawnattr_setschedpolicy(&setup.attr, SCHED_OTHER);
    posix_spawnattr_setschedparam(&setup.attr, &ordinary);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSCHEDULER);
    std::vector<char *> argv;
    for (std::string &arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return posix_spawnp(pid, "smartctl", &setup.actions, &setup.attr, argv.data(), environ);
}

enum class ReadEnd { end_of_file, deadline, over_limit };

// Reads until end of file, the deadline or more than limit bytes.
ReadEnd read_until(int fd, int64_t deadline_ms, size_t limit, std::string *out)
{
    char buf[16384];
    for (;;) {
        const int64_t left = deadline_ms - now_ms();
        if (left <= 0)
            return ReadEnd::deadline;
        pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            return ReadEnd::deadline;
        if (r < 0)
            return ReadEnd::end_of_file;  // a poll failure ends the reading like an end of file
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return ReadEnd::end_of_file;
        const size_t room = limit - out->size();
        out->append(buf, std::min(room, static_cast<size_t>(n)));
        if (static_cast<size_t>(n) > room)
            return ReadEnd::over_limit;
    }
}

// Waits for the child until the deadline; false on the deadline.
bool wait_until(pid_t pid, int64_t deadline_ms, int *status)
{
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR)
            return true;  // not ours to wait for any more: nothing to kill
        if (now_ms() >= deadline_ms)
            return false;
        const timespec ten_ms = {0, 10 * 1000 * 1000};
        nanosleep(&ten_ms, nullptr);
    }
}

void kill_and_reap(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

SmartctlRun smartctl_run(const std::vector<std::string> &args, const std::string &device, int timeout_ms,
                         size_t output_limit)
{
    SmartctlRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run.failure = "smartctl could not be started: " + errno_text(errno);
        return run;
    }
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    std::vector<std::string> argv = {"smartctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // A relative path that starts with a dash would be read as an option.
    argv.push_back(device.starts_with('-') ? "./" + device : device);
    pid_t pid = -1;
    const int spawn_err = spawn_smartctl(std::move(argv), write_end.get(), &pid);
    write_end.reset();
    if (spawn_err != 0) {
        run.failure = spawn_err == ENOENT ? std::string("smartctl not found")
                                          : "smartctl could not be started: " + errno_text(spawn_err);
        return run;
    }
    const int64_t deadline = now_ms() + timeout_ms;
    int status = 0;
    const ReadEnd read = read_until(read_end.get(), deadline, output_limit, &run.output);
    if (read == ReadEnd::over_limit) {
        kill_and_reap(pid);
        run.cut = true;
        run.failure = "smartctl printed more than " + std::to_string(output_limit) + " bytes";
        return run;
    }
    if (read == ReadEnd::deadline || !wait_until(pid, deadline, &status)) {
        kill_and_reap(pid);
        run.timed_out = true;
        run.failure = "smartctl timed out";
        return run;
    }
    if (WIFSIGNALED(status)) {
        run.failure = "smartctl ended by signal " + std::to_string(WTERMSIG(status));
        return run;
    }
    run.completed = true;
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    return run;
}
