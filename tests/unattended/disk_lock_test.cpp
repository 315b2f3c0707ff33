// SPDX-License-Identifier: GPL-2.0-or-later
// One test per disk at a time: while vardo-cli tests a disk, every other
// vardo run that would test it (the same path or another name of the disk,
// a read or a write, unattended or at the prompts, or only checking) is
// refused with the holder's pid, and the first run goes on unharmed; the
// lock goes with its holder, also when that is killed. A termination
// signal that comes before the disks start still gives an interrupted
// record.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fault_support.h"

namespace {

using rig::kBlock;

class DiskLock : public fault::FaultTest {
protected:
    rig::Result cli(const rig::Sandbox &sandbox, const std::vector<std::string> &args,
                    const std::string &input = "")
    {
        std::vector<std::string> argv = {fault::cli_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return rig::run(sandbox.command(argv), input, 60, program_env());
    }
};

// A slow disk (32 blocks of 150 ms, about 5 s to read) known to the sandbox
// as sdv and, by the same device number, as sdy.
struct SlowDisk {
    rig::FaultyDisk disk{32 * kBlock, {}, {{0, 31, 150}}};
    rig::Sandbox sandbox;
    fault::ContentGuard guard;

    SlowDisk()
    {
        disk.fill_pattern(31);
        sandbox.add_disk("sdv", disk.device(), disk.size());
        sandbox.add_disk("sdy", disk.device(), disk.size());
        guard.add("sdv", disk.device(), disk.size());
    }
};

// Every lock of the machine, one a line, with the inode of its file.
std::string proc_locks()
{
    std::ifstream in("/proc/locks");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool under_way(rig::Child &child)
{
    return fault::wait_until(
        [&] { return child.stderr_text().find("/dev/sdv ") != std::string::npos; }, 20);
}

TEST_F(DiskLock, ADiskUnderTestIsRefusedToEveryOtherRunWhichNamesItsHolder)
{
    SlowDisk slow;
    rig::Child first(slow.sandbox.command({fault::cli_path(), "--read", "/dev/sdv"}), program_env());
    ASSERT_TRUE(under_way(first)) << first.stderr_text();
    const std::string holder = "being tested by another vardo run (vardo-cli, pid " +
                               std::to_string(first.pid()) + ")";

    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string input;   // for the prompts
        bool on_stdout;      // where the refusal is said
    } refused[] = {
        {"the same path", {"--read", "/dev/sdv"}, "", false},
        {"another name of the disk", {"--read", "/dev/sdy"}, "", false},
        {"a write test", {"--write-zeros", "/dev/sdy", "--destroy", "/dev/sdy", "--force"}, "", false},
        {"a check only", {"--check-only", "--read", "/dev/sdy"}, "", true},
        {"the prompts' read test", {}, "2 1\n0\n", true},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        const rig::Result r = cli(slow.sandbox, c.args, c.input);
        const std::string &said = c.on_stdout ? r.out : r.err;
        EXPECT_NE(said.find(holder), std::string::npos) << r.out << r.err;
        if (c.args.empty()) {
            EXPECT_EQ(r.exit_status, 0) << "the prompts come back: " << r.out;
            EXPECT_EQ(r.out.find("Block #1 "), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
            EXPECT_EQ(r.out.find("Verdict:"), std::string::npos) << r.out;
        }
    }

    // The first run read every block at its own pace, and nothing was written.
    int status = -1, signo = -1;
    ASSERT_TRUE(first.wait_exit(60, &status, &signo));
    EXPECT_EQ(status, 0) << first.stdout_text() << first.stderr_text();
    EXPECT_NE(first.stdout_text().find("Tested:   32 of 32 blocks"), std::string::npos) << first.stdout_text();
    EXPECT_NE(first.stdout_text().find("Verdict:  healthy"), std::string::npos) << first.stdout_text();
    slow.guard.check();

    // The lock went with the run.
    const rig::Result after = cli(slow.sandbox, {"--check-only", "--read", "/dev/sdy"});
    EXPECT_EQ(after.exit_status, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("/dev/sdy: would be read: 32 blocks of 64 KiB, sectors 0-4095"),
              std::string::npos)
        << after.out;
}

// vardo-curses takes the same lock: its read test of the disk says who
// holds it, and the menu comes back.
TEST_F(DiskLock, TheFullScreenTestOfAHeldDiskSaysWhoHoldsIt)
{
    SlowDisk slow;
    rig::Child first(slow.sandbox.command({fault::cli_path(), "--read", "/dev/sdv"}), program_env());
    ASSERT_TRUE(under_way(first)) << first.stderr_text();
    {
        fault::CursesSession session(slow.sandbox, program_env(), 150, 40);
        session.start_action(0, 2);
        // The box wraps its text.
        EXPECT_TRUE(session.wait_text("being tested by another", 10)) << session.screen().text;
        EXPECT_TRUE(session.screen().has(' ' + std::to_string(first.pid()) + ").")) << session.screen().text;
        EXPECT_TRUE(session.screen().has("Error")) << session.screen().text;
        EXPECT_FALSE(session.screen().has("Completed.")) << session.screen().text;
        session.keys({"Enter"});
        session.quit_and_expect_clean_exit();
    }
    int status = -1;
    ASSERT_TRUE(first.wait_exit(60, &status, nullptr));
    EXPECT_EQ(status, 0) << first.stdout_text();
    EXPECT_NE(first.stdout_text().find("Tested:   32 of 32 blocks"), std::string::npos) << first.stdout_text();
}

TEST_F(DiskLock, AKilledHolderLeavesTheDiskFree)
{
    SlowDisk slow;
    {
        rig::Child killed(slow.sandbox.command({fault::cli_path(), "--read", "/dev/sdv"}), program_env());
        ASSERT_TRUE(under_way(killed)) << killed.stderr_text();
        const rig::Result held = cli(slow.sandbox, {"--check-only", "--read", "/dev/sdv"});
        EXPECT_EQ(held.exit_status, 1) << held.out;
        killed.signal(SIGKILL);
        int signo = 0;
        ASSERT_TRUE(killed.wait_exit(20, nullptr, &signo));
        EXPECT_EQ(signo, SIGKILL);
    }
    // The file stays, with the dead run's pid in it; nobody holds it.
    EXPECT_TRUE(std::filesystem::exists(slow.sandbox.run_dir() + "/vardo"));
    const rig::Result again = cli(slow.sandbox, {"--read", "--range", "0-127", "/dev/sdy"});
    EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
}

// The lock folder is root's: anything else found at /run/vardo, or at the
// disk's lock file, refuses the test with the reason, and the disk is not
// read.
TEST_F(DiskLock, AnUnsafeLockFolderRefusesTheTest)
{
    rig::TestDisk disk(8 * kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const std::string run = sandbox.run_dir();
    const std::string lock = run + "/vardo/" + std::to_string(disk.major()) + ":" +
                             std::to_string(disk.minor()) + ".lock";
    namespace fs = std::filesystem;
    const auto passwd = [] {
        std::ifstream in("/etc/passwd");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string passwd_before = passwd();
    const struct {
        const char *name;
        std::function<void()> plant;
        const char *reason;
    } cases[] = {
        {"a symbolic link", [&] { fs::create_directory_symlink(scratch_path(""), run + "/vardo"); },
         "is not a folder (a symbolic link?)"},
        {"another owner", [&] { fs::create_directory(run + "/vardo");
                               ASSERT_EQ(chown((run + "/vardo").c_str(), 1000, 1000), 0); },
         "is owned by uid 1000, not by root"},
        {"writable by others", [&] { fs::create_directory(run + "/vardo"); chmod((run + "/vardo").c_str(), 0777); },
         "is writable by group or others"},
        {"writable by its group alone",
         [&] { fs::create_directory(run + "/vardo"); chmod((run + "/vardo").c_str(), 0770); },
         "is writable by group or others"},
        {"a lock file that is a link",
         [&] { fs::create_directory(run + "/vardo"); fs::create_symlink("/etc/passwd", lock); },
         "cannot be opened: Too many levels of symbolic links"},
        {"a lock file that is a FIFO", [&] { fs::create_directory(run + "/vardo"); mkfifo(lock.c_str(), 0644); },
         "is not a plain file of root's"},
        {"a lock file linked to another file",
         [&] {
             fs::create_directory(run + "/vardo");
             std::ofstream(scratch_path("other")) << "x";
             fs::create_hard_link(scratch_path("other"), lock);
         },
         "is not a plain file of root's"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(run + "/vardo");
        chmod(scratch_path("").c_str(), 0755);
        c.plant();
        const rig::Result r = cli(sandbox, {"--read", "/dev/sdv"});
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("/dev/sdv: not tested: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Verdict:"), std::string::npos) << r.out;
        if (fs::is_symlink(lock)) {
            EXPECT_EQ(fs::read_symlink(lock), "/etc/passwd");
        }
    }
    EXPECT_EQ(passwd(), passwd_before) << "the planted link was followed";
    fs::remove_all(run + "/vardo");
    // Made when missing: root's, 0700; the lock file 0600 with the pid.
    const rig::Result r = cli(sandbox, {"--read", "/dev/sdv"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    struct stat st{};
    ASSERT_EQ(lstat((run + "/vardo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Only root can hold a disk's lock: another user cannot open it to flock
// it, not even the lock file an earlier version left open to all (0755
// folder, 0644 file), which is replaced; the disk is tested.
TEST_F(DiskLock, AnotherUserCannotHoldTheLock)
{
    rig::TestDisk disk(8 * kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    namespace fs = std::filesystem;
    const std::string folder = sandbox.run_dir() + "/vardo";
    const std::string lock = folder + "/" + std::to_string(disk.major()) + ":" + std::to_string(disk.minor()) + ".lock";
    // Nobody can reach the folder, as in /run.
    ASSERT_EQ(chmod(sandbox.dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(sandbox.run_dir().c_str(), 0755), 0);
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                "flock", "--nonblock", lock, "sleep", "60"};
    const struct {
        const char *what;
        mode_t folder_mode, file_mode;
        bool held;  // whether the other user got the lock before the run
    } cases[] = {
        {"root's folder and lock as vardo makes them", 0700, 0600, false},
        {"an earlier version's folder and lock, open to all", 0755, 0644, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directory(folder);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        std::ofstream(lock) << "1\n";
        ASSERT_EQ(chmod(lock.c_str(), c.file_mode), 0);
        struct stat before{};
        ASSERT_EQ(stat(lock.c_str(), &before), 0);
        rig::Child holder(as_nobody);
        // The holder either fails to open the file at once or holds it.
        const bool holds = fault::wait_until(
            [&] {
                const std::string locks = proc_locks();
                return locks.find(':' + std::to_string(before.st_ino) + ' ') != std::string::npos;
            },
            c.held ? 10 : 1);
        EXPECT_EQ(holds, c.held) << holder.stderr_text();
        const rig::Result r = cli(sandbox, {"--read", "/dev/sdv", "--no-smart"});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Verdict:  healthy"), std::string::npos) << r.out << r.err;
        struct stat st{};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_ino != before.st_ino, c.held) << "the file others could open is replaced";
    }
}

// A disk whose lock is held names the vardo run that holds it only when
// the pid written in the lock is a live vardo; else it says what holds it.
TEST_F(DiskLock, ARefusalNamesTheRunOnlyWhenItIsALiveVardo)
{
    rig::TestDisk disk(8 * kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    namespace fs = std::filesystem;
    const std::string folder = sandbox.run_dir() + "/vardo";
    const std::string lock = folder + "/" + std::to_string(disk.major()) + ":" + std::to_string(disk.minor()) + ".lock";
    fs::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    // A pid that was a child of this test and is reaped.
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const struct {
        const char *what;
        std::string written;
        std::string said;
    } cases[] = {
        {"a run that has ended", std::to_string(ended) + "\n",
         "and the vardo run it names (pid " + std::to_string(ended) + ") has ended"},
        {"a live process that is not vardo", std::to_string(getpid()) + "\n",
         "and the pid written in it (" + std::to_string(getpid()) + ") is "},
        {"nothing", "", "and no pid is written in it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(lock);
        std::ofstream(lock) << c.written;
        ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
        rig::Child holder({"flock", "--nonblock", lock, "sleep", "60"});
        struct stat st{};
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        ASSERT_TRUE(fault::wait_until(
            [&] { return proc_locks().find(':' + std::to_string(st.st_ino) + ' ') != std::string::npos; }, 10));
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--read", "/dev/sdv", "--no-smart"},
              std::vector<std::string>{"--check-only", "--read", "/dev/sdv"}}) {
            const rig::Result r = cli(sandbox, args);
            EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
            const std::string said = r.out + r.err;
            EXPECT_NE(said.find("the disk lock /run/vardo/" + std::to_string(disk.major()) + ":" +
                                std::to_string(disk.minor()) + ".lock is held by pid " + std::to_string(holder.pid()) +
                                " (flock), " + c.said),
                      std::string::npos)
                << said;
            EXPECT_EQ(said.find("being tested by another vardo run"), std::string::npos) << said;
        }
    }
}

// A member of the disk group who is not root tests without the lock,
// and is told so.
TEST_F(DiskLock, AMemberOfTheDiskGroupTestsUnlockedAndIsToldSo)
{
    rig::TestDisk disk(8 * kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const std::string script =
        "chgrp disk /dev/sdv || exit 125\n"
        "exec setpriv --reuid=65534 --regid=65534 --groups=disk \"$@\"\n";
    const rig::Result r = rig::run(
        sandbox.command({"/bin/sh", "-c", script, "sh", fault::cli_path(), "--read", "/dev/sdv", "--no-smart"}), "",
        60, program_env());
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("/dev/sdv: no disk lock: only root can take the disk locks in /run/vardo"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Verdict:  healthy"), std::string::npos) << r.out;
}

// --check-only says what a test would do and does nothing: sdv holds a GPT,
// sdw an ext4 file system mounted (in the sandbox's namespace only) while
// the check runs, sdx nothing.
TEST_F(DiskLock, CheckOnlySaysWhatWouldRunAndTouchesNothing)
{
    rig::TestDisk table(64 * kBlock), mounted(16 << 20), blank(16 * kBlock);
    ASSERT_EQ(rig::run({"sfdisk", "--quiet", "--label", "gpt", table.device()}, "size=1MiB\n", 30).exit_status, 0);
    ASSERT_EQ(rig::run({"mkfs.ext4", "-q", "-F", mounted.device()}, "", 60).exit_status, 0);
    blank.fill_pattern(5);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", table.device(), table.size());
    sandbox.add_disk("sdw", mounted.device(), mounted.size());
    sandbox.add_disk("sdx", blank.device(), blank.size());
    fault::ContentGuard guard;
    guard.add("sdv", table.device(), table.size());
    guard.add("sdw", mounted.device(), mounted.size());
    guard.add("sdx", blank.device(), blank.size());
    const std::string script =
        "mnt=$(mktemp -d /tmp/vardo-rig-unattended-mnt-XXXXXX) || exit 3\n"
        "mount -o ro -t ext4 /dev/sdw \"$mnt\" || exit 4\n"
        "\"$@\"\n"
        "status=$?\n"
        "umount \"$mnt\" && rmdir \"$mnt\"\n"
        "exit $status\n";
    const std::vector<std::string> write_all = {"--write-zeros", "/dev/sdv", "/dev/sdw", "/dev/sdx",
                                                "--destroy", "/dev/sdv", "--destroy", "/dev/sdw",
                                                "--destroy", "/dev/sdx"};
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"a read of all three", {"--read", "/dev/sdv", "/dev/sdw", "/dev/sdx", "--range", "0-255"}, 0,
         {"/dev/sdv: would be read: 2 blocks of 64 KiB, sectors 0-255\n",
          "/dev/sdw: would be read: 2 blocks of 64 KiB, sectors 0-255\n",
          "/dev/sdx: would be read: 2 blocks of 64 KiB, sectors 0-255\n"}},
        {"a write of all three", write_all, 1,
         {"/dev/sdv: would not be tested: /dev/sdv holds a gpt partition table; not written without --force\n",
          "/dev/sdw: would not be tested: in use (mounted, swap, or held by RAID or device-mapper)\n",
          "/dev/sdx: would be written with zeros: 16 blocks of 64 KiB, sectors 0-2047\n"}},
        {"a write with --force", {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv", "--force"}, 0,
         {"/dev/sdv: would be written with zeros: 64 blocks of 64 KiB, sectors 0-8191\n"}},
        {"an unconfirmed write", {"--write-zeros", "/dev/sdx"}, 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", fault::cli_path(), "--check-only"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const rig::Result r = rig::run(sandbox.command(argv), "", 60, program_env());
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        std::string expected;
        for (const std::string &line : c.lines)
            expected += line;
        EXPECT_EQ(r.out, expected) << r.err;
    }
    guard.check();
    EXPECT_FALSE(std::filesystem::exists(sandbox.run_dir() + "/vardo")) << "a check makes no lock";
}

// SIGTERM while SMART is read before the test (a drive may take seconds to
// answer): every disk stops at its start, and its record says so.
TEST_F(DiskLock, ASignalBeforeTheDisksStartGivesAnInterruptedRecord)
{
    rig::TestDisk disk(8 * kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const std::string bin = scratch_path("bin");
    std::filesystem::create_directories(bin);
    const std::string started = scratch_path("smartctl-started");
    {
        std::ofstream script(bin + "/smartctl");
        script << "#!/bin/sh\n: > " << started << "\nsleep 2\nexit 1\n";
    }
    chmod((bin + "/smartctl").c_str(), 0755);
    const std::string reports = scratch_path("reports");
    std::filesystem::create_directories(reports);
    std::vector<std::string> env = program_env();
    env.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
    rig::Child child(sandbox.command({fault::cli_path(), "--read", "/dev/sdv", "--report", reports}), env);
    ASSERT_TRUE(fault::wait_until([&] { return std::filesystem::exists(started); }, 20));
    child.signal(SIGTERM);
    int status = -1, signo = -1;
    ASSERT_TRUE(child.wait_exit(30, &status, &signo));
    EXPECT_EQ(signo, 0) << "ended by the signal, without a record";
    EXPECT_EQ(status, 4) << child.stdout_text() << child.stderr_text();
    EXPECT_NE(child.stdout_text().find("Verdict:  interrupted"), std::string::npos) << child.stdout_text();
    bool report = false;
    std::string texts;
    for (const auto &entry : std::filesystem::directory_iterator(reports))
        if (entry.path().extension() == ".json") {
            std::ifstream in(entry.path());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            report = text.find("\"verdict\":\"interrupted\"") != std::string::npos;
            texts += text;
        }
    EXPECT_TRUE(report) << "an interrupted report in " << reports << ": " << texts;
}

}  // namespace
