// SPDX-License-Identifier: GPL-2.0-or-later
// The programs in a hostile start: standard descriptors closed or an output
// that cannot be written, a disk whose model holds terminal control
// sequences, and keys typed ahead while a test runs. The disk is never the
// program's output, device text never reaches the terminal raw, and no key
// typed before vardo-cli's confirmation prompt answers it.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fault_support.h"

// After the rig: its disks have members named major() and minor().
#include <sys/sysmacros.h>

namespace fault {
namespace {

class HostileStart : public FaultTest {};

// ---------------------------------------------------------------- standard descriptors

// The device of what descriptor fd of pid refers to (st_rdev), 0 if none.
dev_t rdev_of_fd(pid_t pid, int fd)
{
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return stat(link.c_str(), &st) == 0 ? st.st_rdev : 0;
}

// The lowest descriptor of pid open on the block device `disk`, or -1.
int fd_on_disk(pid_t pid, dev_t disk)
{
    for (int fd = 0; fd < 64; ++fd) {
        struct stat st {};
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        if (stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == disk)
            return fd;
    }
    return -1;
}

struct ClosedCase {
    const char *name;
    int fd;
};

// Started with descriptor 1 or 2 closed, the disk's open would get it back:
// every printed line would be written to the disk.
TEST_F(HostileStart, CliClosedStandardDescriptorIsNeverTheDisk)
{
    const ClosedCase cases[] = {{"stdout", 1}, {"stderr", 2}};
    for (const ClosedCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " closed");
        GuardedDisk sdv(16 * kBlock, {}, {{0, 15, 50}}, 61);
        const std::string close_it = "exec \"$0\" " + std::to_string(c.fd) + ">&-";
        rig::Child child(sdv.sandbox.command({"/bin/sh", "-c", close_it, cli_path()}), program_env());
        child.write_stdin("2 0\n");
        const dev_t disk = makedev((sdv.disk.major)(), (sdv.disk.minor)());
        int fd = -1;
        ASSERT_TRUE(wait_until([&] { return (fd = fd_on_disk(child.pid(), disk)) >= 0; }, 10))
            << "the read test never opened the disk";
        EXPECT_GT(fd, 2);
        EXPECT_EQ(rdev_of_fd(child.pid(), c.fd), makedev(1, 3)) << "not /dev/null";
        child.write_stdin("0\n");
        int status = -1, sig = -1;
        ASSERT_TRUE(child.wait_exit(30, &status, &sig));
        EXPECT_EQ(sig, 0);
        EXPECT_EQ(status, 0) << child.stderr_text();
        if (c.fd == 2) {
            EXPECT_EQ(count_of(child.stdout_text(), "Block #"), 16u) << child.stdout_text();
        }
        sdv.guard.check();
    }
}

// Started with standard error closed (the screen is on standard output).
TEST_F(HostileStart, CursesClosedStandardErrorIsNeverTheDisk)
{
    GuardedDisk sdv(16 * kBlock, {}, {{0, 15, 50}}, 65);
    CursesSession session(sdv.sandbox, program_env(), 100, 30, "exec 2>&-");
    session.start_action(0, 2);
    const dev_t disk = makedev((sdv.disk.major)(), (sdv.disk.minor)());
    const pid_t pid = session.program_pid();
    ASSERT_GT(pid, 0);
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = fd_on_disk(pid, disk)) >= 0; }, 10))
        << "the read test never opened the disk";
    EXPECT_GT(fd, 2);
    EXPECT_EQ(rdev_of_fd(pid, 2), makedev(1, 3)) << "not /dev/null";
    Screen s;
    ASSERT_TRUE(session.wait_run_over(30, &s)) << s.text;
    EXPECT_TRUE(s.has("Completed.")) << s.text;
    ASSERT_TRUE(session.back_to_device_menu()) << session.screen().text;
    session.quit_and_expect_clean_exit();
    sdv.guard.check();
}

// The sandbox has no /dev/full: it is opened outside and passed in.
TEST_F(HostileStart, CliOutputThatCannotBeWrittenIsReportedWithAFailureStatus)
{
    GuardedDisk sdv(4 * kBlock, {}, {}, 62);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    for (const std::string &arg : sdv.sandbox.command({cli_path()}))
        argv.push_back(arg);
    rig::Result r = rig::run(argv, "2 0\n0\n", 30, program_env());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("vardo-cli: cannot write to standard output: No space left on device\n"),
              std::string::npos)
        << r.err;
    sdv.guard.check();
}

// A pipe whose reader has gone is output that cannot be written like a
// full disk: said on standard error with status 1, not a death by SIGPIPE.
TEST_F(HostileStart, CliOutputIntoAClosedPipeIsReportedWithAFailureStatus)
{
    GuardedDisk sdv(4 * kBlock, {}, {}, 63);
    // A FIFO opened for reading and writing, then for writing, and its
    // reading end closed: a pipe without a reader before the first write.
    std::vector<std::string> argv = {
        "/bin/bash", "-c",
        "fifo=$(mktemp -u /tmp/vardo-rig-fifo-XXXXXX) && mkfifo \"$fifo\" || exit 3\n"
        "exec 5<>\"$fifo\" 6>\"$fifo\"; exec 5<&-; rm \"$fifo\"\n"
        "\"$@\" >&6; echo \"status: $?\"\n",
        "sh"};
    for (const std::string &arg : sdv.sandbox.command({cli_path()}))
        argv.push_back(arg);
    rig::Result r = rig::run(argv, "2 0\n0\n", 30, program_env());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("status: 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("vardo-cli: cannot write to standard output: Broken pipe\n"), std::string::npos)
        << r.err;
    sdv.guard.check();
}

// ---------------------------------------------------------------- device text

bool has_raw_control(const std::string &text, bool allow_line_breaks)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && !(c == '\n' || (allow_line_breaks && c == '\t'))) || c == 0x7f)
            return true;
        // A C1 control in UTF-8 (CSI is U+009B).
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

// A model that returns to the line's start and erases it, to print another
// disk's name in the confirmation prompt; a kernel name with a colour; a
// SMART report that sets the terminal's title.
TEST_F(HostileStart, CliShowsDeviceSuppliedTextEscaped)
{
    rig::TestDisk disk(1 << 20);
    disk.fill_pattern(63);
    rig::Sandbox sandbox;
    sandbox.add_disk("sd\x1b[31mv", disk.device(), disk.size(), "EVIL\r\x1b[2Ksdz SAFE DISK\xc2\x9b" "1m");
    ContentGuard guard;
    guard.add("sdv", disk.device(), disk.size());
    rig::FakeSmartctl smartctl("=== START\tOF INFORMATION ===\n\x1b]0;owned\x07Model:\tX\n");
    std::vector<std::string> env = program_env();
    env.push_back(smartctl.path_env());
    rig::Result r = rig::run(sandbox.command({cli_path()}), "3 0\nn\n1 0\n0\n", 30, env);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_FALSE(has_raw_control(r.out, true)) << r.out;
    const std::string name = "sd\\x1b[31mv";
    const std::string model = "EVIL\\x0d\\x1b[2Ksdz SAFE DISK\\xc2\\x9b1m";
    EXPECT_NE(r.out.find("#0: " + name + " " + model + " 1048576 bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("This will destroy all data on device " + name + " (" + model +
                         "). Are you sure? (y/n)\n"),
              std::string::npos)
        << r.out;
    // The report keeps its lines and tabs; only the escape and the bell change.
    EXPECT_NE(r.out.find("=== START\tOF INFORMATION ===\n\\x1b]0;owned\\x07Model:\tX\n"),
              std::string::npos)
        << r.out;
    guard.check();
}

// ---------------------------------------------------------------- typed-ahead keys

// Keys typed during a read test (3, 1, y: the zero-fill of the other disk)
// answer the menu and the device prompt, which show what they chose, but
// never the confirmation, which waits for a key typed after it appeared.
TEST_F(HostileStart, CliKeysTypedDuringATestNeverAnswerTheConfirmation)
{
    rig::FaultyDisk slow(20 * kBlock, {}, {{0, 19, 100}});
    rig::TestDisk other(1 << 20);
    other.fill_pattern(64);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdw", other.device(), other.size());  // #1
    sandbox.add_disk("sdv", slow.device(), slow.size());    // #0
    ContentGuard guard;
    guard.add("sdw", other.device(), other.size());
    rig::Tmux tmux(100, 60, sandbox.command({cli_path()}), program_env());
    ASSERT_TRUE(tmux.wait_for("Choose action #:", 10)) << tmux.capture();
    tmux.send_keys({"-l", "2"});
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("Choose device by #:", 10)) << tmux.capture();
    tmux.send_keys({"-l", "0"});
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("Block #2 ", 10)) << tmux.capture();
    for (const char *key : {"3", "1", "y"}) {
        tmux.send_keys({"-l", key});
        tmux.send_keys({"Enter"});
    }
    ASSERT_TRUE(tmux.wait_for("Block #20 ", 20)) << tmux.capture_history();
    ASSERT_TRUE(tmux.wait_for("Are you sure? (y/n)", 10)) << tmux.capture_history();
    sleep_ms(500);
    EXPECT_EQ(tmux.capture_history().find("Performing 'write zeros'"), std::string::npos)
        << tmux.capture_history();
    guard.check();
    tmux.send_keys({"-l", "n"});
    tmux.send_keys({"Enter"});
    tmux.send_keys({"-l", "0"});
    tmux.send_keys({"Enter"});
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return tmux.exited(&status); }, 10)) << tmux.capture();
    EXPECT_EQ(status, 0) << tmux.capture_history();
    EXPECT_EQ(tmux.capture_history().find("Performing 'write zeros'"), std::string::npos)
        << tmux.capture_history();
    guard.check();
}

}  // namespace
}  // namespace fault
