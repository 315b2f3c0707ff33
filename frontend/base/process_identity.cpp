// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/process_identity.h"

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/proc_text.h"

namespace {

constexpr double START_TOLERANCE_S = 2;
// /proc/PID/stat is one line of at most a few hundred bytes; comm has 16.
constexpr size_t PROC_TEXT_MAX = 4096;
constexpr size_t PROC_STAT_MAX = 1u << 20;

std::string read_proc(const std::string &path) { return proc_text(path, PROC_TEXT_MAX); }

// The boot time, seconds since the epoch: the "btime" line of /proc/stat.
std::optional<double> boot_unix()
{
    // /proc/stat lists every CPU first: more than PROC_TEXT_MAX on a big machine.
    const std::string text = proc_text("/proc/stat", PROC_STAT_MAX);
    const size_t at = text.find("\nbtime ");
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtod(text.c_str() + at + 7, nullptr);
}

// The state letter of a /proc/.../stat text (R, S, D, Z...); 0 when none.
char stat_state(const std::string &stat)
{
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Closes the folder of /proc that it owns.
struct ProcDir {
    DIR *dir;
    ~ProcDir()
    {
        if (dir != nullptr)
            closedir(dir);
    }
};

}  // namespace

std::optional<double> process_start_unix(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold blanks and ')': the fields follow the last one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // After ") " come state (field 3) ... starttime (field 22).
    const char *at = stat.c_str() + close + 1;
    for (int field = 3; field < 22; ++field) {
        at = std::strchr(at + 1, ' ');
        if (at == nullptr)
            return std::nullopt;
    }
    char *end = nullptr;
    const unsigned long long ticks = std::strtoull(at + 1, &end, 10);
    const long per_second = sysconf(_SC_CLK_TCK);
    const std::optional<double> boot = boot_unix();
    if (end == at + 1 || per_second <= 0 || !boot)
        return std::nullopt;
    return *boot + static_cast<double>(ticks) / static_cast<double>(per_second);
}

bool process_is(pid_t pid, double start_unix)
{
    const std::optional<double> started = process_start_unix(pid);
    return started && std::fabs(*started - start_unix) <= START_TOLERANCE_S;
}

std::string process_comm(pid_t pid)
{
    if (pid <= 0)
        return "";
    std::string comm = read_proc("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
        comm.pop_back();
    for (char &c : comm)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return comm;
}

bool process_is_vardo(pid_t pid)
{
    const std::string comm = process_comm(pid);
    return comm == "vardo-cli" || comm == "vardo-curses";
}

bool process_held_by_kernel(pid_t pid)
{
    if (pid <= 0)
        return false;
    const std::string base = "/proc/" + std::to_string(pid);
    if (stat_state(read_proc(base + "/stat")) != 'Z')
        return false;
    ProcDir tasks{opendir((base + "/task").c_str())};
    if (tasks.dir == nullptr)
        return false;
    // A process has a bounded number of threads; the folder is read once.
    while (const dirent *entry = readdir(tasks.dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (stat_state(read_proc(base + "/task/" + entry->d_name + "/stat")) == 'D')
            return true;
    }
    return false;
}
