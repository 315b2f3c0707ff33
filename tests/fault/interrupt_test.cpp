// SPDX-License-Identifier: GPL-2.0-or-later
// Interrupts at random moments of a test, with each of the four
// termination signals: the process must live, its menu come back, and no
// descriptor be left open on the disk (the loop device could be detached
// right away); a full-screen run leaves the terminal usable. A second
// Ctrl+C while the runner waits for the block in progress ends the process,
// as the runner's design says, and the terminal is still restored.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "fault_support.h"

namespace fault {
namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kProcesses = 10;
constexpr int kRunsPerProcess = 5;  // 50 interrupted runs per program
constexpr double kMaxExtraDelayMs = 400;

std::mt19937 &random_moments()
{
    static std::mt19937 rng = [] {
        const char *seed_text = std::getenv("FAULT_SEED");
        unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20251223u;
        std::printf("random moments from seed %u (FAULT_SEED)\n", seed);
        return std::mt19937(seed);
    }();
    return rng;
}

double random_delay_ms()
{
    return std::uniform_real_distribution<double>(0, kMaxExtraDelayMs)(random_moments());
}

// The lines of the last run in vardo-cli's output.
std::vector<BlockLine> last_run(const std::string &out)
{
    size_t at = out.rfind("Performing read-test");
    return at == std::string::npos ? std::vector<BlockLine>{} : block_lines(out.substr(at));
}

// Which interrupt of which process, for failure messages.
std::string moment_name(int process, int run, int sig)
{
    return "process " + std::to_string(process) + " run " + std::to_string(run) + " signal " +
           std::to_string(sig);
}

class Interrupts : public FaultTest {};

TEST_F(Interrupts, CliLivesAndClosesTheDiskAfterEachSignal)
{
    constexpr uint64_t blocks = 64;
    GuardedDisk sdv(blocks * kBlock, {}, {{0, blocks - 1, 20}}, 31);

    size_t most_after_signal = 0;
    int sent = 0;
    for (int p = 0; p < kProcesses; ++p) {
        CliSession cli(sdv.sandbox, program_env());
        const pid_t pid = cli.child().pid();
        for (int run = 1; run <= kRunsPerProcess; ++run, ++sent) {
            const int sig = kSignals[sent % 4];
            SCOPED_TRACE(moment_name(p, run, sig));
            // The menu has been shown once per run so far.
            ASSERT_TRUE(wait_until([&] { return cli.menus_shown() == static_cast<size_t>(run); }, 10))
                << cli.out();
            cli.send("2 0\n");
            ASSERT_TRUE(cli.wait_count("Performing read-test", run, 10)) << cli.out();
            ASSERT_TRUE(wait_until([&] { return !last_run(cli.out()).empty(); }, 10));
            sleep_ms(random_delay_ms());
            const size_t before = last_run(cli.out()).size();
            cli.child().signal(sig);
            ASSERT_TRUE(wait_until([&] { return cli.menus_shown() > static_cast<size_t>(run); }, 10))
                << "no menu after the signal:\n" << cli.out();
            ASSERT_EQ(kill(pid, 0), 0) << "the process died";

            std::vector<BlockLine> lines = last_run(cli.out());
            ASSERT_FALSE(lines.empty());
            EXPECT_LT(lines.back().index, blocks) << "the run was not interrupted";
            for (size_t k = 0; k < lines.size(); ++k) {
                EXPECT_EQ(lines[k].index, k + 1);
                EXPECT_EQ(lines[k].err, 0);
            }
            // The block in progress completes, and at most the one that the
            // worker started before the runner set the flag.
            EXPECT_LE(lines.size(), before + 2);
            most_after_signal = std::max(most_after_signal, lines.size() - before);
            EXPECT_DISK_CLOSED(sdv.disk.device());
        }
        ASSERT_NO_FATAL_FAILURE(cli.quit_and_expect_clean_exit());
    }
    std::printf("%d signals sent; at most %zu block lines after a signal\n", sent,
                most_after_signal);
    RecordProperty("signals_sent", sent);
    sdv.guard.check();
}

int threads_of(pid_t pid)
{
    int n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Whether the process's main thread is in the runner's wait on its signal
// and wake-up descriptors (the signals are blocked then, so the mask alone
// does not tell whether the runner has started waiting).
bool runner_waiting(pid_t pid)
{
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return (syscall >> number) && (number == SYS_poll || number == SYS_ppoll);
}

void send_signal(CursesSession &session, pid_t pid, int sig)
{
    if (sig == SIGINT)
        session.keys({"C-c"});  // through the terminal, to the foreground group
    else
        kill(pid, sig);
}

TEST_F(Interrupts, CursesLivesClosesTheDiskAndRestoresTheTerminal)
{
    constexpr uint64_t blocks = 96;
    GuardedDisk sdv(blocks * kBlock, {}, {{0, blocks - 1, 10}}, 32);

    int sent = 0;
    for (int p = 0; p < kProcesses; ++p) {
        CursesSession session(sdv.sandbox, program_env(), 100, 30);
        pid_t pid = -1;
        for (int run = 1; run <= kRunsPerProcess; ++run, ++sent) {
            const int sig = kSignals[sent % 4];
            SCOPED_TRACE(moment_name(p, run, sig));
            session.start_action(0, 2);
            if (run == 1)
                pid = session.program_pid();
            ASSERT_GT(pid, 0);
            ASSERT_EQ(session.program_pid(), pid) << "the process did not live";
            Screen s;
            ASSERT_TRUE(session.wait_screen([](const Screen &x) { return x.glyphs() > 0; }, 10, &s))
                << s.text;
            sleep_ms(random_delay_ms());
            send_signal(session, pid, sig);
            ASSERT_TRUE(session.wait_run_over(10, &s)) << s.text;
            EXPECT_TRUE(s.has("Aborted.")) << s.text;
            EXPECT_FALSE(s.has("Completed.")) << s.text;
            EXPECT_LT(s.map().size(), blocks) << s.text;
            EXPECT_EQ(s.map().find(kErrorGlyph), std::u32string::npos) << s.text;
            ASSERT_TRUE(session.back_to_device_menu()) << session.screen().text;
            EXPECT_DISK_CLOSED(sdv.disk.device());
        }
        session.quit_and_expect_clean_exit();
    }
    std::printf("%d signals sent\n", sent);
    RecordProperty("signals_sent", sent);
    sdv.guard.check();
}

// Every block takes 400 ms, so the runner is still joining the worker when
// the second Ctrl+C comes.
constexpr unsigned kJoinWindowMs = 400;

TEST_F(Interrupts, CliSecondCtrlCDuringTheJoinEndsTheProcess)
{
    GuardedDisk sdv(16 * kBlock, {}, {{0, 15, kJoinWindowMs}}, 33);
    CliSession cli(sdv.sandbox, program_env());
    cli.send("2 0\n");
    ASSERT_TRUE(cli.wait_count("Block #1 (total", 1, 10)) << cli.out();
    sleep_ms(50);
    const size_t before = block_lines(cli.out()).size();
    cli.child().signal(SIGINT);
    sleep_ms(50);
    cli.child().signal(SIGINT);
    int status = -1, term = 0;
    ASSERT_TRUE(cli.child().wait_exit(10, &status, &term));
    EXPECT_EQ(term, SIGINT) << "exit status " << status << "\n" << cli.out();
    // The join waited for the block in progress, which was printed.
    EXPECT_EQ(block_lines(cli.out()).size(), before + 1) << cli.out();
    EXPECT_EQ(count_of(cli.out(), "Choose action #:"), 1u);
    EXPECT_DISK_CLOSED(sdv.disk.device());
    sdv.guard.check();
}

TEST_F(Interrupts, CursesSecondCtrlCDuringTheJoinEndsTheProcessAndRestoresTheTerminal)
{
    GuardedDisk sdv(16 * kBlock, {}, {{0, 15, kJoinWindowMs}}, 33);
    CursesSession session(sdv.sandbox, program_env(), 100, 30);
    session.start_action(0, 2);
    const pid_t pid = session.program_pid();
    ASSERT_GT(pid, 0);
    // Main, render and worker thread, and the runner waiting.
    ASSERT_TRUE(wait_until([&] { return threads_of(pid) >= 3 && runner_waiting(pid); }, 10))
        << session.screen().text;
    sleep_ms(50);
    session.keys({"C-c"});
    sleep_ms(50);
    session.keys({"C-c"});
    int status = -1;
    session.expect_terminal_usable(&status);
    std::printf("vardo-curses ended with status %d after the second Ctrl+C\n", status);
    EXPECT_NE(status, 0) << "the process was to end on the second Ctrl+C";
    EXPECT_FALSE(session.screen().has("Press any key"));
    EXPECT_DISK_CLOSED(sdv.disk.device());
    sdv.guard.check();
}

}  // namespace
}  // namespace fault
