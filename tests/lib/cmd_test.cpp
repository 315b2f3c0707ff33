// SPDX-License-Identifier: GPL-2.0-or-later
// Running a command and collecting its output; the smartctl command line,
// with a stand-in smartctl first on the search path.
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib_support.h"

using libtest::LibTest;
using libtest::logged;
using libtest::OwnedDev;
using libtest::TempDir;

namespace {

// The text, or "(null)".
std::string output_of(const std::string &cmd)
{
    // The caller owns the returned text and must free it. It is copied into a string first, so the
    // tests can compare it without tracking the buffer.
    char *text = cmd_output(cmd.c_str());
    if (text == nullptr)
        return "(null)";
    std::string s = text;
    std::free(text);
    return s;
}

// Runs of 26 capitals and 26 small letters alternate, so index 27 gives 'b'. The pattern repeats
// every 52 characters, which does not divide 1024, so a lost or swapped 1024-byte piece changes
// the text.
std::string letters(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('A' + i % 26 + (i / 26 % 2) * ('a' - 'A'));
    return s;
}

class CmdOutputTest : public LibTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CmdOutputTest, ReturnsEverythingInOrderTerminated)
{
    size_t n = GetParam();
    // Produces the same sequence as letters(): 65 and 97 are the codes of 'A' and 'a', so i = 27
    // prints 98, which is 'b'.
    std::string cmd = "awk 'BEGIN { for (i = 0; i < " + std::to_string(n) +
                      "; i++) printf \"%c\", (i % 26) + (int(i / 26) % 2 ? 97 : 65) }'";
    std::string text = output_of(cmd);
    EXPECT_EQ(text.size(), n);
    EXPECT_EQ(text, letters(n));
}

// Around the 1024-byte pieces and the buffer's first growth.
INSTANTIATE_TEST_SUITE_P(Sizes, CmdOutputTest,
                         ::testing::Values(1, 1023, 1024, 1025, 3072, 4095, 4096, 4097, 100000));

TEST_F(LibTest, CmdOutputOfThreeLetters) { EXPECT_EQ(output_of("printf abc"), "abc"); }

TEST_F(LibTest, CmdOutputOfNothingIsNull)
{
    // Both a successful and a failing command give null when they print nothing, so null says
    // nothing about the exit status.
    EXPECT_EQ(output_of("true"), "(null)");
    EXPECT_EQ(output_of("exit 4"), "(null)");
}

TEST_F(LibTest, CmdOutputDiscardsErrorOutputAndIgnoresTheExitStatus)
{
    // The capture redirects descriptor 2 of this process, which child processes inherit, so it
    // also catches what a command or the shell itself prints there.
    testing::internal::CaptureStderr();
    std::string out = output_of("sh -c 'echo out; echo err >&2; exit 3'");
    std::string missing = output_of("vardo-no-such-command-here");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(missing, "(null)");
}

TEST_F(LibTest, CmdOutputCollectsOutputWrittenInBursts)
{
    // The pauses make the reader meet short pieces, and a short read must not be taken for the end
    // of the output.
    EXPECT_EQ(output_of("printf ab; sleep 0.05; printf cd; sleep 0.05; printf ef"), "abcdef");
}

// The body can be empty, but a real handler is needed: an ignored SIGALRM would not interrupt a
// read, and the default action would end the process.
void count_alarm(int) {}

// A program's handler installed without SA_RESTART (as a front end may do)
// and a timer firing every millisecond: reads of the pipe are interrupted
// again and again, and the text must still come back whole and in order.
TEST_F(LibTest, CmdOutputIsWholeWhenASignalInterruptsItsReads)
{
    struct sigaction alarm_action = {}, saved_action = {};
    alarm_action.sa_handler = count_alarm;
    sigemptyset(&alarm_action.sa_mask);
    alarm_action.sa_flags = 0;  // no SA_RESTART: a blocked read fails with EINTR
    // Installed before the timer starts, because a SIGALRM with no handler kills the test.
    ASSERT_EQ(sigaction(SIGALRM, &alarm_action, &saved_action), 0);
    // The first pair is the repeat interval and the second the initial delay, both 1000
    // microseconds. The all-zero value disarms the timer.
    const itimerval every_ms = {{0, 1000}, {0, 1000}}, off = {};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
    // 200 lines in bursts 2 ms apart, so that the reader waits between them.
    const std::string text =
        output_of("i=0; while [ $i -lt 200 ]; do echo line$i; i=$((i+1)); sleep 0.002; done");
    // The timer stops before the old handler returns, or a late tick could meet the default
    // action.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved_action, nullptr);
    std::string expected;
    for (int i = 0; i < 200; ++i)
        expected += "line" + std::to_string(i) + "\n";
    EXPECT_EQ(text, expected);
}

// ------------------------------------------------------------------ smartctl

// A stand-in smartctl that records its arguments, one per line, and prints a report.
class FakeSmartctl {
public:
    explicit FakeSmartctl(const std::string &report)
    {
        dir_.write("report", report);
        // Each run truncates the args file, so it holds the arguments of the latest run only. Both
        // paths stand in single quotes in the script, so the directory name must not contain one.
        std::string script = dir_.write("smartctl",
                                        "#!/bin/sh\n"
                                        "for arg in \"$@\"; do printf '%s\\n' \"$arg\"; done >'" +
                                            args_path() + "'\n"
                                            "cat '" + dir_.path() + "/report'\n");
        // The shell can run the script from the search path only if it has execute permission.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::string dir() const { return dir_.path(); }
    std::string args_path() const { return dir_.path() + "/args"; }
    std::vector<std::string> recorded_args() const
    {
        std::vector<std::string> args;
        std::ifstream in(args_path());
        for (std::string line; std::getline(in, line);)
            args.push_back(line);
        return args;
    }

private:
    TempDir dir_;
};

class SmartctlTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        const char *path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (fake_.dir() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", saved_path_.c_str(), 1);
        LibTest::TearDown();
    }
    std::string report(const std::string &dev_path, const char *options)
    {
        OwnedDev dev(dev_path, 1 << 20);
        char *text = dp_dev_smartctl_text(dev.get(), options);
        if (text == nullptr)
            return "(null)";
        std::string s = text;
        std::free(text);
        return s;
    }

    FakeSmartctl fake_{"=== START OF READ SMART DATA SECTION ===\n"};
    std::string saved_path_;
};

TEST_F(SmartctlTest, PassesTheOptionsAndThePathAndReturnsTheReport)
{
    EXPECT_EQ(report("/dev/sdv", "-A -i"), "=== START OF READ SMART DATA SECTION ===\n");
    EXPECT_EQ(fake_.recorded_args(), (std::vector<std::string>{"-A", "-i", "/dev/sdv"}));
}

TEST_F(SmartctlTest, FullScreenOptionsAreSplitByTheShell)
{
    report("/dev/sdw", "-s on -A");
    // The options reach the shell unquoted and become three arguments, unlike the device path,
    // which must stay whole.
    EXPECT_EQ(fake_.recorded_args(), (std::vector<std::string>{"-s", "on", "-A", "/dev/sdw"}));
}

class SmartctlQuotingTest : public SmartctlTest,
                            public ::testing::WithParamInterface<std::string> {};

TEST_P(SmartctlQuotingTest, DevicePathReachesSmartctlAsOneArgumentAndRunsNothing)
{
    TempDir scratch;
    const std::string mark = scratch.path() + "/ran";
    std::string dev_path = GetParam();
    // Each pass replaces one MARK, so the loop ends once none is left. This relies on the scratch
    // path not containing that word itself.
    for (size_t at = dev_path.find("MARK"); at != std::string::npos; at = dev_path.find("MARK"))
        dev_path.replace(at, 4, mark);

    EXPECT_EQ(report(dev_path, "-A -i"), "=== START OF READ SMART DATA SECTION ===\n");
    // A path split by the shell would show as extra entries: "/dev/sd v" would be recorded as
    // "/dev/sd" and "v".
    EXPECT_EQ(fake_.recorded_args(), (std::vector<std::string>{"-A", "-i", dev_path}));
    EXPECT_FALSE(std::filesystem::exists(mark)) << "the shell ran part of " << dev_path;
}

// The single quotes would end single quoting, $( ) and backticks expand even inside double quotes,
// and the semicolon, && and > act when unquoted. The * and $HOME cases leave no mark file, so only
// the recorded argument can reveal an expansion there.
INSTANTIATE_TEST_SUITE_P(HostilePaths, SmartctlQuotingTest,
                         ::testing::Values("/tmp/x'; touch MARK; '", "/dev/$(touch MARK)",
                                           "/dev/`touch MARK`", "/dev/sdv; touch MARK",
                                           "/dev/sdv && touch MARK", "/dev/sd v",
                                           "/dev/it's", "/dev/\"q\"\\", "/dev/*",
                                           "/dev/sdv > MARK", "/dev/$HOME"));

TEST_F(LibTest, SmartctlMissingFromThePathGivesNull)
{
    TempDir empty;
    const char *path = std::getenv("PATH");
    std::string saved = path != nullptr ? path : "/usr/bin:/bin";
    // Replaces the whole search path with an empty directory, so a smartctl installed on the
    // machine can't be found either.
    setenv("PATH", empty.path().c_str(), 1);
    OwnedDev dev("/dev/sdv", 1 << 20);
    char *text = dp_dev_smartctl_text(dev.get(), "-A -i");
    // Restored right after the call, before the result is checked.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(text, nullptr);
    // Does nothing on the expected null, and releases the text if the expectation failed.
    std::free(text);
}

}  // namespace
