// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-bench-faulty-disk: a test rig's fault-injecting disk with many bad
// blocks, in a sandbox where it is the only disk ("sdv"), held until its
// standard input closes (or SIGTERM, SIGINT, SIGHUP).
//
//   vardo-bench-faulty-disk --runs N --run-blocks R
//
// The disk has 2 * N * R blocks of 64 KiB: R good ones, then R bad ones,
// N times, so N * R blocks fail in N separate runs. Once ready, one JSON
// object goes to standard output: {"device", "size", "bad_blocks",
// "sandbox": [argv before PROGRAM]}.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rig.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: vardo-bench-faulty-disk --runs N --run-blocks R\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t runs = 0, run_blocks = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--run-blocks") == 0)
            run_blocks = std::strtoull(argv[i + 1], nullptr, 10);
        else
            usage();
    }
    if (argc % 2 == 0 || runs == 0 || run_blocks == 0)
        usage();

    struct sigaction sa{};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        std::vector<rig::BlockRange> bad;
        for (uint64_t r = 0; r < runs; ++r) {
            const uint64_t first = (2 * r + 1) * run_blocks;
            bad.push_back({first, first + run_blocks - 1});
        }
        const uint64_t size = 2 * runs * run_blocks * rig::kBlock;
        rig::FaultyDisk disk(size, bad, {});
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), size);
        std::vector<std::string> prefix = sandbox.command({"PROGRAM"});
        prefix.pop_back();
        const nlohmann::json ready = {{"device", disk.device()},
                                      {"size", size},
                                      {"bad_blocks", runs * run_blocks},
                                      {"sandbox", prefix}};
        std::printf("%s\n", ready.dump().c_str());
        std::fflush(stdout);
        char buf[256];
        while (!stop_requested) {
            pollfd p = {0, POLLIN, 0};
            if (poll(&p, 1, 1000) > 0 && read(0, buf, sizeof buf) <= 0)
                break;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vardo-bench-faulty-disk: %s\n", e.what());
        return 1;
    }
    return 0;
}
