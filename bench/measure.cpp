// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-bench-measure: runs one program and reports what it cost, from
// outside the program so that the program under test is unchanged.
//
//   vardo-bench-measure [--watch-worker] [--events FILE] [--out FILE]
//                       [--stdin FILE] [--stdout FILE] [--poll-us N] -- PROGRAM ARGS...
//
// The report (JSON, to --out or else standard error) holds the wall time, the
// user and system CPU time and the peak resident memory of the program with
// its waited-for children (wait4), and its exit status or signal.
//
// --watch-worker polls /proc/PID/task and follows the test's worker thread: the one thread that runs
// SCHED_FIFO at the highest priority (the library raises it there at its
// start): every 200 µs until the worker shows up, so that even a short run
// is caught, then every --poll-us microseconds (default 5000: reading a
// thread's stat files every half millisecond measurably slows a real-time
// worker). The report then also gives the worker's first and last sighting,
// its CPU time, and the CPU time of every other thread. Both vardo programs
// print or draw each block before the next one starts, and the worker ends
// right after the last block, so its lifetime is the test's run time; the
// runner only notices the end within a second, which this leaves out.
// --events FILE receives "worker_start T" and "worker_end T" lines (T on
// CLOCK_MONOTONIC, seconds) as they happen, for a caller that acts on them.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_time.h"

namespace {

struct Options {
    bool watch_worker = false;
    std::string events_path, out_path, stdin_path, stdout_path;
    long poll_us = 5000;
    std::vector<char *> argv;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: vardo-bench-measure [--watch-worker] [--events FILE] [--out FILE]\n"
                 "       [--stdin FILE] [--stdout FILE] [--poll-us N] -- PROGRAM ARGS...\n");
    std::exit(2);
}

Options parse_options(int argc, char **argv)
{
    Options o;
    int i = 1;
    auto value = [&](int at) -> std::string {
        if (at + 1 >= argc)
            usage();
        return argv[at + 1];
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--watch-worker") {
            o.watch_worker = true;
            continue;
        }
        if (a == "--events")
            o.events_path = value(i);
        else if (a == "--out")
            o.out_path = value(i);
        else if (a == "--stdin")
            o.stdin_path = value(i);
        else if (a == "--stdout")
            o.stdout_path = value(i);
        else if (a == "--poll-us")
            o.poll_us = std::atol(value(i).c_str());
        else
            usage();
        ++i;
    }
    if (i >= argc || o.poll_us <= 0)
        usage();
    for (; i < argc; ++i)
        o.argv.push_back(argv[i]);
    o.argv.push_back(nullptr);
    return o;
}

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

// ---------------------------------------------------------------- threads

struct ThreadSeen {
    int policy = 0;
    int max_rt_prio = 0;
    uint64_t cpu_ns = 0;
    double first = 0, last = 0;
    bool gone = false;
};

std::string read_small_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Fields 40 (rt_priority) and 41 (policy) of /proc/PID/task/TID/stat; the
// command name in field 2 may hold blanks and parentheses, so counting starts
// after its last ')'.
bool read_sched_fields(const std::string &stat, int *rt_prio, int *policy)
{
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    for (int n = 3; in >> field; ++n) {
        if (n == 40)
            *rt_prio = std::atoi(field.c_str());
        if (n == 41) {
            *policy = std::atoi(field.c_str());
            return true;
        }
    }
    return false;
}

// /proc/PID/task/TID/schedstat: nanoseconds on the CPU come first.
uint64_t read_cpu_ns(const std::string &schedstat)
{
    return std::strtoull(schedstat.c_str(), nullptr, 10);
}

std::vector<pid_t> list_threads(pid_t pid)
{
    std::vector<pid_t> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return tids;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
    return tids;
}

class WorkerWatch {
public:
    WorkerWatch(pid_t pid, const std::string &events_path)
        : pid_(pid), top_prio_(sched_get_priority_max(SCHED_FIFO))
    {
        if (!events_path.empty())
            events_.reset(std::fopen(events_path.c_str(), "w"));
    }

    void poll()
    {
        double t = now_s();
        std::vector<pid_t> tids = list_threads(pid_);
        for (pid_t tid : tids)
            if (tid != pid_)
                sight(tid, t);
        for (auto &[tid, seen] : threads_)
            if (!seen.gone && !contains(tids, tid))
                lose(tid, seen, t);
    }

    // The worker as last seen; null when none ran at the top priority.
    const ThreadSeen *worker() const
    {
        auto it = threads_.find(worker_tid_);
        return it == threads_.end() ? nullptr : &it->second;
    }
    pid_t worker_tid() const { return worker_tid_; }
    const std::map<pid_t, ThreadSeen> &threads() const { return threads_; }

private:
    static bool contains(const std::vector<pid_t> &v, pid_t x)
    {
        for (pid_t y : v)
            if (y == x)
                return true;
        return false;
    }

    void sight(pid_t tid, double t)
    {
        std::string base = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid);
        int rt_prio = 0, policy = 0;
        if (!read_sched_fields(read_small_file(base + "/stat"), &rt_prio, &policy))
            return;  // ended between the listing and the read
        std::string schedstat = read_small_file(base + "/schedstat");
        ThreadSeen &seen = threads_[tid];
        if (seen.first == 0)
            seen.first = t;
        seen.last = t;
        seen.policy = policy;
        if (rt_prio > seen.max_rt_prio)
            seen.max_rt_prio = rt_prio;
        if (!schedstat.empty())
            seen.cpu_ns = read_cpu_ns(schedstat);
        if (worker_tid_ == 0 && policy == SCHED_FIFO && rt_prio == top_prio_) {
            worker_tid_ = tid;
            event("worker_start", seen.first);
        }
    }

    void lose(pid_t tid, ThreadSeen &seen, double t)
    {
        seen.gone = true;
        // The thread ended between the last sighting and now; the middle of
        // the gap halves the error.
        seen.last = (seen.last + t) / 2;
        if (tid == worker_tid_)
            event("worker_end", seen.last);
    }

    void event(const char *what, double t)
    {
        if (!events_)
            return;
        std::fprintf(events_.get(), "%s %.6f\n", what, t);
        std::fflush(events_.get());
    }

    pid_t pid_;
    int top_prio_;
    pid_t worker_tid_ = 0;
    std::map<pid_t, ThreadSeen> threads_;
    unique_file events_;
};

// ---------------------------------------------------------------- child

void redirect(const std::string &path, int flags, int target)
{
    if (path.empty())
        return;
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "vardo-bench-measure: %s: %s\n", path.c_str(), std::strerror(errno));
        _exit(127);
    }
    if (fd != target) {
        dup2(fd, target);
        ::close(fd);
    }
}

pid_t start_child(const Options &o)
{
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "vardo-bench-measure: fork: %s\n", std::strerror(errno));
        std::exit(1);
    }
    if (pid == 0) {
        redirect(o.stdin_path, O_RDONLY, STDIN_FILENO);
        redirect(o.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
        execvp(o.argv[0], o.argv.data());
        std::fprintf(stderr, "vardo-bench-measure: %s: %s\n", o.argv[0], std::strerror(errno));
        _exit(127);
    }
    return pid;
}

constexpr long kSearchPollUs = 200;

void sleep_us(long us)
{
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

struct Outcome {
    int status = 0;
    rusage ru{};
};

Outcome wait_polling(pid_t pid, WorkerWatch *watch, long poll_us)
{
    Outcome o;
    for (;;) {
        pid_t r = wait4(pid, &o.status, watch ? WNOHANG : 0, &o.ru);
        if (r == pid)
            return o;
        if (r < 0 && errno != EINTR) {
            std::fprintf(stderr, "vardo-bench-measure: wait4: %s\n", std::strerror(errno));
            std::exit(1);
        }
        if (watch) {
            watch->poll();
            sleep_us(watch->worker() != nullptr ? poll_us : kSearchPollUs);
        }
    }
}

// ---------------------------------------------------------------- report

void print_threads(FILE *f, const WorkerWatch &watch)
{
    std::fprintf(f, ", \"threads\": [");
    const char *sep = "";
    for (const auto &[tid, seen] : watch.threads()) {
        std::fprintf(f, "%s{\"tid\": %d, \"rt_prio\": %d, \"policy\": %d, \"cpu_ns\": %llu, "
                        "\"first\": %.6f, \"last\": %.6f}",
                     sep, tid, seen.max_rt_prio, seen.policy,
                     static_cast<unsigned long long>(seen.cpu_ns), seen.first, seen.last);
        sep = ", ";
    }
    std::fprintf(f, "]");
}

void print_report(FILE *f, double t0, double t1, const Outcome &o, const WorkerWatch *watch)
{
    int exit_status = WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1;
    int term_signal = WIFSIGNALED(o.status) ? WTERMSIG(o.status) : 0;
    std::fprintf(f,
                 "{\"wall_s\": %.6f, \"start\": %.6f, \"user_us\": %llu, \"sys_us\": %llu, "
                 "\"maxrss_kb\": %ld, \"exit\": %d, \"signal\": %d",
                 t1 - t0, t0, static_cast<unsigned long long>(timeval_us(o.ru.ru_utime)),
                 static_cast<unsigned long long>(timeval_us(o.ru.ru_stime)), o.ru.ru_maxrss,
                 exit_status, term_signal);
    if (watch != nullptr) {
        const ThreadSeen *w = watch->worker();
        if (w != nullptr)
            std::fprintf(f,
                         ", \"worker\": {\"tid\": %d, \"start\": %.6f, \"end\": %.6f, "
                         "\"cpu_ns\": %llu}",
                         watch->worker_tid(), w->first, w->last,
                         static_cast<unsigned long long>(w->cpu_ns));
        else
            std::fprintf(f, ", \"worker\": null");
        print_threads(f, *watch);
    }
    std::fprintf(f, "}\n");
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = parse_options(argc, argv);
    double t0 = now_s();
    pid_t pid = start_child(o);
    // As system() does: a Ctrl+C in the terminal is for the program.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);

    std::unique_ptr<WorkerWatch> watch;
    if (o.watch_worker)
        watch = std::make_unique<WorkerWatch>(pid, o.events_path);
    Outcome outcome = wait_polling(pid, watch.get(), o.poll_us);
    double t1 = now_s();
    if (watch)
        watch->poll();  // marks the threads of the ended process gone

    unique_file out;
    if (!o.out_path.empty()) {
        // Written under a temporary name and renamed, so a reader never sees half.
        std::string tmp = o.out_path + ".part";
        out.reset(std::fopen(tmp.c_str(), "w"));
        if (!out) {
            std::fprintf(stderr, "vardo-bench-measure: %s: %s\n", tmp.c_str(),
                         std::strerror(errno));
            return 1;
        }
        print_report(out.get(), t0, t1, outcome, watch.get());
        out.reset();
        if (std::rename(tmp.c_str(), o.out_path.c_str()) != 0) {
            std::fprintf(stderr, "vardo-bench-measure: rename: %s\n", std::strerror(errno));
            return 1;
        }
    } else {
        print_report(stderr, t0, t1, outcome, watch.get());
    }
    return 0;
}
