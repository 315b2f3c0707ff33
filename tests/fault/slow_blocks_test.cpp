// SPDX-License-Identifier: GPL-2.0-or-later
// Slow blocks just under and just over every time-class boundary (3, 10,
// 50, 150, 500 ms). vardo-cli must report each block's own time: at least
// the delay the disk added, and not more than 10% above it plus what the
// same disk takes for a plain block in the same run. vardo-curses must
// count each block in its class.
//
// The rig's disk (loop device over FUSE) adds 0.1 to 0.4 ms to a request,
// and now and then 3 to 8 ms (wake-ups along the loop and FUSE path on this
// virtual machine). Such a block really is slower, so the programs are
// right to report it so; it only spoils the expectation built from the
// injected delay. A time below the delay, or a block counted in a faster
// class than its delay allows, fails at once; a block that the rig made
// slower makes the attempt inconclusive, and the test runs again, up to
// kAttempts times.
#include <algorithm>
#include <cstdio>

#include "fault_support.h"

namespace fault {
namespace {

struct Slow {
    unsigned delay_ms;
    int time_class;  // the counter it belongs to: 0..4 below 3/10/50/150/500 ms, 5 above
};

// "Just under" leaves room for the rig's usual time per request; "just
// over" is the boundary itself.
const Slow kSlow[] = {
    {2, 0}, {3, 1}, {8, 1}, {10, 2}, {45, 2}, {50, 3}, {140, 3}, {150, 4}, {480, 4}, {500, 5},
};
constexpr size_t kSlowCount = sizeof kSlow / sizeof kSlow[0];
constexpr int kAttempts = 5;

enum class Attempt { clean, slowed_by_rig };

class SlowBlocks : public FaultTest {
protected:
    using AttemptFn = Attempt (*)(const rig::Sandbox &, const std::vector<std::string> &);

    // Attempts again while the rig slowed a block and nothing failed, up
    // to kAttempts in all; the disk must be untouched after them.
    void attempt_until_clean(AttemptFn attempt_once, const GuardedDisk &sdv)
    {
        int attempt = 1;
        while (attempt_once(sdv.sandbox, program_env()) != Attempt::clean && !HasFailure()) {
            ASSERT_LT(attempt, kAttempts) << "every attempt was slowed by the rig";
            ++attempt;
        }
        RecordProperty("attempts", attempt);
        sdv.guard.check();
    }
};

Attempt cli_attempt(const rig::Sandbox &sandbox, const std::vector<std::string> &env)
{
    rig::Result r = rig::run(sandbox.command({cli_path()}), "2 0\n0\n", 60, env);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<BlockLine> lines = block_lines(r.out);
    EXPECT_EQ(lines.size(), 2 * kSlowCount + 1) << r.out;
    if (lines.size() != 2 * kSlowCount + 1)
        return Attempt::clean;

    uint64_t plain_max_us = 0;
    for (size_t k = 0; k < lines.size(); k += 2)
        plain_max_us = std::max(plain_max_us, lines[k].time_us);
    Attempt outcome = Attempt::clean;
    double worst = 0;
    for (size_t i = 0; i < kSlowCount; ++i) {
        const BlockLine &line = lines[2 * i + 1];
        const uint64_t delay_us = kSlow[i].delay_ms * 1000ull;
        EXPECT_EQ(line.err, 0);
        EXPECT_GE(line.time_us, delay_us)
            << "block " << 2 * i + 1 << " delayed " << kSlow[i].delay_ms << " ms";
        worst = std::max(worst, (double(line.time_us) - double(delay_us)) / double(delay_us));
        if (line.time_us > delay_us + delay_us / 10 + plain_max_us) {
            std::printf("block %zu delayed %u ms took %llu us (plain blocks up to %llu us)\n",
                        2 * i + 1, kSlow[i].delay_ms, static_cast<unsigned long long>(line.time_us),
                        static_cast<unsigned long long>(plain_max_us));
            outcome = Attempt::slowed_by_rig;
        }
    }
    std::printf("plain blocks up to %llu us; slow blocks at most %.1f%% above their delay\n",
                static_cast<unsigned long long>(plain_max_us), worst * 100);
    return outcome;
}

TEST_F(SlowBlocks, CliReportsEachBlocksOwnTime)
{
    // Slow blocks at 1, 3, ..., 19, plain blocks between them.
    std::vector<rig::SlowRange> slow;
    for (size_t i = 0; i < kSlowCount; ++i)
        slow.push_back({2 * i + 1, 2 * i + 1, kSlow[i].delay_ms});
    GuardedDisk sdv(2 * kSlowCount * kBlock + kBlock, {}, slow, 21);
    attempt_until_clean(cli_attempt, sdv);
}

// The map's glyphs tell the class of each block (light shade, dark shade,
// full block for the rest); the counters must add up to each class.
Attempt curses_attempt(const rig::Sandbox &sandbox, const std::vector<std::string> &env)
{
    CursesSession session(sandbox, env, 100, 30);
    session.start_action(0, 2);
    Screen s;
    EXPECT_TRUE(session.wait_run_over(30, &s)) << s.text;
    EXPECT_TRUE(s.has("Completed.")) << s.text;

    // Block 0 has no delay: a plain block, under 3 ms.
    std::vector<uint64_t> expected(7, 0);
    expected[0] = 1;
    for (const Slow &b : kSlow)
        expected[b.time_class] += 1;
    std::vector<uint64_t> counts;
    for (const auto &n : s.counters()) {
        EXPECT_TRUE(n.has_value()) << s.text;
        counts.push_back(n.value_or(0));
    }
    EXPECT_EQ(counts.size(), 7u);
    counts.resize(7);
    EXPECT_EQ(counts[6], 0u) << "no block failed";

    // A slower disk moves blocks to slower classes only: at every class,
    // no more blocks may be at or below it than the delays put there.
    uint64_t seen_at_or_below = 0, expected_at_or_below = 0, total = 0;
    for (int k = 0; k < 6; ++k) {
        seen_at_or_below += counts[k];
        expected_at_or_below += expected[k];
        EXPECT_LE(seen_at_or_below, expected_at_or_below)
            << "a block counted faster than its delay allows: " << s.text;
        total += counts[k];
    }
    EXPECT_EQ(total, kSlowCount + 1) << "every block is counted once";
    const std::u32string map = s.map();
    EXPECT_EQ(map.size(), kSlowCount + 1) << s.text;
    EXPECT_EQ(std::count(map.begin(), map.end(), U'\u2591'), static_cast<long>(counts[0])) << s.text;
    EXPECT_EQ(std::count(map.begin(), map.end(), U'\u2593'), static_cast<long>(counts[1])) << s.text;

    EXPECT_TRUE(session.back_to_device_menu());
    session.quit_and_expect_clean_exit();

    if (counts == expected)
        return Attempt::clean;
    std::printf("counters %llu %llu %llu %llu %llu %llu: the rig slowed a block past its class\n",
                static_cast<unsigned long long>(counts[0]), static_cast<unsigned long long>(counts[1]),
                static_cast<unsigned long long>(counts[2]), static_cast<unsigned long long>(counts[3]),
                static_cast<unsigned long long>(counts[4]), static_cast<unsigned long long>(counts[5]));
    return Attempt::slowed_by_rig;
}

// Every block but the first is slow and the first is a plain one, so every
// counter is known.
TEST_F(SlowBlocks, CursesCountsEachBlockInItsClass)
{
    std::vector<rig::SlowRange> slow;
    for (size_t i = 0; i < kSlowCount; ++i)
        slow.push_back({i + 1, i + 1, kSlow[i].delay_ms});
    GuardedDisk sdv((kSlowCount + 1) * kBlock, {}, slow, 22);
    attempt_until_clean(curses_attempt, sdv);
}

}  // namespace
}  // namespace fault
