// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-rig-faulty-run: a read test of a disk with injected faults, made
// with the test rig and run by vardo-curses --report in a tmux pane as a
// user would (Enter on the disk, "Perform read test"), its report files
// kept in a folder. scripts/make-readme-picture draws docs/report.md's picture
// from it.
//
//   vardo-rig-faulty-run DIR
//
// The disk: 1 GiB (16384 blocks of 64 KiB) over the faultyfs FUSE server,
// shown as /dev/sdv, model "RIG FAULTY DISK", in the rig's sandbox; two bad
// blocks, a bad run of 24 blocks, a region of 600 ms per block, others of
// 150 ms and 40 ms. Prints where the report went; status 0 when it was kept.
#include <cstdio>
#include <exception>
#include <string>

#include "rig.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: vardo-rig-faulty-run DIR\n");
        return 64;
    }
    const std::string reason = rig::missing_prerequisites(true);
    if (!reason.empty()) {
        std::fprintf(stderr, "vardo-rig-faulty-run: %s\n", reason.c_str());
        return 65;
    }
    try {
        constexpr uint64_t blocks = 16384;
        rig::FaultyDisk disk(blocks * rig::kBlock, {{2100, 2100}, {9000, 9023}, {13777, 13777}},
                             {{5200, 5207, 600}, {11000, 11015, 150}, {7000, 7063, 40}});
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size(), "RIG FAULTY DISK");
        rig::Tmux tmux(120, 40, sandbox.command({VARDO_CURSES_PATH, "--report", argv[1]}),
                       {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
        const auto step = [&](const char *wanted, double timeout_s) {
            if (!tmux.wait_for(wanted, timeout_s))
                throw std::runtime_error(std::string("no \"") + wanted + "\" on the screen:\n" + tmux.capture());
        };
        step("Choose device", 15);
        tmux.send_keys({"Enter"});
        step("Choose action", 15);
        tmux.send_keys({"Down", "Down", "Enter"});
        step("Press any key", 600);
        step("Report: ", 15);
        std::fputs(tmux.capture().c_str(), stdout);
        tmux.send_keys({"Enter"});
        step("Choose device", 15);
        tmux.send_keys({"Escape"});
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vardo-rig-faulty-run: %s\n", e.what());
        return 1;
    }
}
