// SPDX-License-Identifier: GPL-2.0-or-later
// Disks that finish at the same time (one worker each, or two runs of
// vardo-cli) update one metrics file: none loses another's series.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "writers/metrics_prom.h"
#include "metrics_support.h"

namespace {

// Starts one thread per disk, lets each call metrics_update 40 times on one shared temporary
// folder, then joins them and parses the final text. Every disk must show its last count, so an
// update that overwrote another disk's series would be noticed.
constexpr int kDisks = 4;
constexpr uint64_t kUpdates = 40;

TEST(MetricsLock, ConcurrentUpdatesKeepEveryDisk)
{
    char name[] = "/tmp/vardo-metrics-lock-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;

    // Sized before the threads start, so each thread writes its own element and the vector does
    // not reallocate under them.
    std::vector<std::string> errors(kDisks);
    std::vector<std::thread> writers;
    for (int d = 0; d < kDisks; ++d)
        writers.emplace_back([&, d] {
            auto rec = std::make_unique<DiskRecord>();
            rec->device.name = "sd" + std::string(1, static_cast<char>('b' + d));
            rec->test = "read";
            rec->blocks_total = kUpdates;
            // Stops at the first error, which stays in the slot for the check after the join.
            for (uint64_t i = 1; i <= kUpdates && errors[d].empty(); ++i) {
                rec->blocks_done = i;
                errors[d] = metrics_update(dir, *rec, verdict_of(*rec));
            }
        });
    for (std::thread &t : writers)
        t.join();

    std::ifstream in(dir + "/vardo.prom");
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove_all(dir);
    // A half-written or mixed file would show as lines the parser drops.
    EXPECT_EQ(prom_parse(text.str()).dropped_lines, 0u);
    for (int d = 0; d < kDisks; ++d) {
        EXPECT_EQ(errors[d], "") << d;
        const std::string device = "sd" + std::string(1, static_cast<char>('b' + d));
        EXPECT_EQ(sample_value(text.str(), "vardo_test_done_blocks", {{"device", device}}),
                  std::to_string(kUpdates))
            << device << " in\n"
            << text.str();
    }
}

}  // namespace
