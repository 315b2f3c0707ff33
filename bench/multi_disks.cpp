// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-bench-multi-disks: N of the test rig's memory-backed disks (loop
// devices over files in /dev/shm, each filled with its own pattern), held
// until standard input closes (or SIGTERM, SIGINT, SIGHUP); then they are
// detached and removed.
//
//   vardo-bench-multi-disks --count N --size BYTES
//
// Once all are ready, one JSON line goes to standard output:
//   {"devices": ["/dev/loopA", ...], "backing": ["/dev/shm/...", ...], "size": BYTES}
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rig.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: vardo-bench-multi-disks --count N --size BYTES\n");
    std::exit(2);
}

std::string json_strings(const std::vector<std::string> &items)
{
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i)
        text += (i ? ", \"" : "\"") + items[i] + "\"";
    return text + "]";
}

// Until standard input reaches its end or a signal asks to stop.
void hold()
{
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    char byte;
    while (!stop_requested) {
        if (poll(&in, 1, 200) > 0 && read(STDIN_FILENO, &byte, 1) <= 0)
            break;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned count = 0;
    uint64_t size = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--count") == 0)
            count = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--size") == 0)
            size = std::strtoull(argv[i + 1], nullptr, 10);
        else
            usage();
    }
    if (argc % 2 == 0 || count == 0 || count > 64 || size == 0 || size % rig::kBlock != 0)
        usage();
    struct sigaction sa{};
    sa.sa_handler = request_stop;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    try {
        std::vector<rig::TestDisk> disks;
        std::vector<std::string> devices, backing;
        for (unsigned i = 0; i < count; ++i) {
            disks.emplace_back(size);
            disks.back().fill_pattern(1000 + i);
            devices.push_back(disks.back().device());
            backing.push_back(disks.back().backing_file());
        }
        std::printf("{\"devices\": %s, \"backing\": %s, \"size\": %llu}\n", json_strings(devices).c_str(),
                    json_strings(backing).c_str(), static_cast<unsigned long long>(size));
        std::fflush(stdout);
        hold();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vardo-bench-multi-disks: %s\n", e.what());
        return 1;
    }
    return 0;
}
