// SPDX-License-Identifier: GPL-2.0-or-later
// A stop of the whole process in the middle of a test (Ctrl+Z and fg, or
// SIGSTOP and SIGCONT from outside): the block in flight must not be
// reported at the length of the stop, in either program.
#include <signal.h>

#include <fstream>
#include <string>

#include "fault_support.h"

namespace fault {
namespace {

constexpr uint64_t kBlocks = 30;
constexpr unsigned kBlockDelayMs = 100;  // every block: the stop lands inside one
constexpr double kStopMs = 1500;
constexpr uint64_t kSlowestAllowedUs = 1000000;  // far below the stop, far above a block

// The state letter of /proc/PID/stat ('T' while stopped).
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Stops the process with `stop_signal`, holds it stopped for kStopMs and
// lets it go on.
void stop_for_a_while(pid_t pid, int stop_signal)
{
    ASSERT_EQ(kill(pid, stop_signal), 0);
    ASSERT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }, 5))
        << "not stopped, state " << process_state(pid);
    sleep_ms(kStopMs);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
}

struct StopCase {
    const char *name;
    int stop_signal;
};
void PrintTo(const StopCase &c, std::ostream *out) { *out << c.name; }

class CliStops : public FaultTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CliStops, TheBlockInFlightIsTimedWithoutTheStop)
{
    GuardedDisk sdv(kBlocks * kBlock, {}, {{0, kBlocks - 1, kBlockDelayMs}}, 41);
    CliSession session(sdv.sandbox, program_env());
    session.send("2 0\n");
    ASSERT_TRUE(session.wait_count("Block #", 5, 20)) << session.out();
    stop_for_a_while(session.child().pid(), GetParam().stop_signal);
    ASSERT_TRUE(session.wait_count("Block #", kBlocks, 30)) << session.out();
    ASSERT_TRUE(session.wait_count("Choose action #:", 2, 10)) << session.out();

    const std::vector<BlockLine> lines = block_lines(session.out());
    ASSERT_EQ(lines.size(), kBlocks);
    for (const BlockLine &line : lines) {
        SCOPED_TRACE("block " + std::to_string(line.index));
        EXPECT_EQ(line.err, 0);
        EXPECT_GE(line.time_us, kBlockDelayMs * 1000ull);
        EXPECT_LT(line.time_us, kSlowestAllowedUs);
    }
    session.quit_and_expect_clean_exit();
    sdv.guard.check();
}

INSTANTIATE_TEST_SUITE_P(Signals, CliStops,
                         ::testing::Values(StopCase{"SIGSTOP", SIGSTOP}, StopCase{"SIGTSTP", SIGTSTP}),
                         [](const auto &info) { return std::string(info.param.name); });

class CursesStops : public FaultTest {};

// The counters beside the map: no block may land in ">500ms". (In the rig's
// pane the program's process group is orphaned, where the kernel discards
// a SIGTSTP's stop; SIGSTOP stops it all the same.)
TEST_F(CursesStops, TheBlockInFlightIsCountedInItsOwnClass)
{
    GuardedDisk sdv(kBlocks * kBlock, {}, {{0, kBlocks - 1, kBlockDelayMs}}, 43);
    CursesSession session(sdv.sandbox, program_env(), 100, 30);
    session.start_action(0, 2);
    Screen s;
    ASSERT_TRUE(session.wait_screen([](const Screen &x) { return x.glyphs() > 2; }, 20, &s))
        << s.text;
    const pid_t pid = session.program_pid();
    ASSERT_GT(pid, 0);
    stop_for_a_while(pid, SIGSTOP);
    ASSERT_TRUE(session.wait_run_over(30, &s)) << s.text;
    EXPECT_TRUE(s.has("Completed.")) << s.text;
    const auto counts = s.counters();
    ASSERT_EQ(counts.size(), 7u) << s.text;
    ASSERT_TRUE(counts[5].has_value() && counts[6].has_value()) << s.text;
    EXPECT_EQ(*counts[5], 0u) << "a block counted at the stop's length: " << s.text;
    EXPECT_EQ(*counts[6], 0u) << s.text;
    EXPECT_TRUE(session.back_to_device_menu());
    session.quit_and_expect_clean_exit();
    sdv.guard.check();
}

}  // namespace
}  // namespace fault
