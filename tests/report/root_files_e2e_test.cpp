// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli's files as root, end to end in the rig's sandbox: without sysfs
// the DEVICE argument never becomes a path of the report files nor the
// metrics label; a metrics folder whose lock someone else holds costs the
// metrics only, after a bounded wait or at once on SIGTERM; a folder that
// another user (nobody, uid 65534) could change is refused, what they
// planted in a folder others may write is neither published nor in the
// way, and the folder is held from the start whatever its path becomes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "report_support.h"
#include "rig.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t BLOCKS = 16;

using report_test::read_file;

class RootFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        RIG_REQUIRE(false);
        disk_ = std::make_unique<rig::TestDisk>(BLOCKS * rig::kBlock);
        sandbox_.add_disk("sdv", disk_->device(), disk_->size());
        dir_ = "/tmp/vardo-rig-rootfiles-" + std::to_string(getpid()) + "-XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        fs::create_directories(dir_ + "/reports");
        fs::create_directories(dir_ + "/a/b");
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!dir_.empty())
            fs::remove_all(dir_, ignored);
    }
    std::string reports() const { return dir_ + "/reports"; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto &entry : fs::directory_iterator(reports()))
            found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    }

    std::unique_ptr<rig::TestDisk> disk_;
    rig::Sandbox sandbox_;
    std::string dir_;
};

// As in a chroot or a container without /sys: a tmpfs over it inside the
// sandbox, and /proc/partitions emptied as well when asked.
TEST_F(RootFiles, WithoutSysfsFilesAndLabelsTakeTheKernelNameOrASafeBaseName)
{
    fs::create_symlink("/dev/sdv", dir_ + "/bay 3\x1b]0;");
    const struct {
        const char *what;
        bool partitions;
        std::string device;  // as given, from dir_/a/b
        std::string name;
    } cases[] = {
        {"a path of dots, /proc/partitions there", true, "../../../../dev/sdv", "sdv"},
        {"a path of dots, no /proc/partitions either", false, "../../../../dev/sdv", "sdv"},
        {"a symlink of odd characters, no /proc/partitions", false, "../../bay 3\x1b]0;", "bay_3__0_"},
    };
    const std::string script =
        "mount -t tmpfs vardo-rig-nosys /sys || exit 125\n"
        "if [ \"$1\" = no-partitions ]; then mount --bind /dev/null /proc/partitions || exit 125; fi\n"
        "cd \"$2\" || exit 125\n"
        "shift 2\n"
        "exec \"$@\"\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &name : names())
            fs::remove(reports() + "/" + name);
        const rig::Result run = rig::run(
            sandbox_.command({"/bin/sh", "-c", script, "sh", c.partitions ? "partitions" : "no-partitions",
                              dir_ + "/a/b", VARDO_CLI_PATH, "--read", c.device, "--no-smart", "--quiet",
                              "--report", reports(), "--metrics", reports()}),
            "", 60);
        ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
        const std::vector<std::string> kept = names();
        ASSERT_EQ(kept.size(), 4u) << "the report files are not all in the folder: " << run.err;
        for (const std::string &name : kept) {
            if (name != "vardo.prom") {
                EXPECT_EQ(name.rfind(c.name + "-", 0), 0u) << name;
            }
        }
        EXPECT_NE(read_file(reports() + "/vardo.prom").find("device=\"" + c.name + "\""), std::string::npos)
            << read_file(reports() + "/vardo.prom");
    }
}

TEST_F(RootFiles, AMetricsFolderLockedByAnotherCostsOnlyTheMetrics)
{
    // Anyone who can read the folder can hold its lock.
    const int holder = open(reports().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const std::vector<std::string> argv = sandbox_.command(
        {VARDO_CLI_PATH, "--read", "/dev/sdv", "--no-smart", "--quiet", "--report", reports(), "--metrics", reports()});
    const auto report_kept = [&] {
        const std::vector<std::string> kept = names();
        return std::any_of(kept.begin(), kept.end(), [](const std::string &n) { return n.ends_with(".json"); });
    };

    // Waited for a while, then given up; the report is there.
    const auto start = std::chrono::steady_clock::now();
    const rig::Result run = rig::run(argv, "", 60);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find("/dev/sdv: metrics not written: " + reports() +
                           " stayed locked by another process for 10 s; not waited for longer"),
              std::string::npos)
        << run.err;
    EXPECT_LT(seconds, 40);
    EXPECT_TRUE(report_kept());
    EXPECT_FALSE(fs::exists(reports() + "/vardo.prom"));

    // SIGTERM during the wait ends it at once.
    for (const std::string &name : names())
        fs::remove(reports() + "/" + name);
    rig::Child child(argv);
    for (int i = 0; i < 2000 && !report_kept(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(report_kept()) << child.stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto signalled = std::chrono::steady_clock::now();
    child.signal(SIGTERM);
    int status = -1, sig = 0;
    ASSERT_TRUE(child.wait_exit(5, &status, &sig)) << "SIGTERM did not end the wait";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
    EXPECT_EQ(sig, 0);
    EXPECT_NE(status, 0);
    EXPECT_NE(child.stderr_text().find("/dev/sdv: metrics not written: stopped while waiting for the lock of " +
                                       reports() + ", held by another process"),
              std::string::npos)
        << child.stderr_text();
    EXPECT_FALSE(fs::exists(reports() + "/vardo.prom"));
    close(holder);
}

// A shell script run as nobody, who owns nothing and belongs to no group.
rig::Result as_nobody(const std::string &script, const std::vector<std::string> &args = {})
{
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return rig::run(argv, "", 60);
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir))
        found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
}

// The report and metrics folder as another local user may have set it up.
// Refused before any test, or used without anything they planted reaching
// root's files.
TEST_F(RootFiles, AFolderAnotherUserCouldChangeIsRefusedAndWhatTheyPlantedIsNotTaken)
{
    // A folder all may write, as /tmp: where nobody makes what is named.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string shared = dir_ + "/shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string target = dir_ + "/root-only";
    const std::string given = shared + "/given";
    const std::string planted_prom =
        "# TYPE vardo_disk_verdict gauge\n"
        "vardo_disk_verdict{device=\"/dev/sda\",serial=\"PRODDISK\",verdict=\"healthy\"} 1\n"
        "vardo_evil_total 42\n";
    // The names an earlier version would take next: a temporary of the
    // metrics file and of the report, for each of the next pids and seconds.
    const auto plant_temporaries = [&] {
        std::ifstream last("/proc/sys/kernel/ns_last_pid");
        long pid = 0;
        last >> pid;
        std::string stems;
        for (time_t t = time(nullptr); t < time(nullptr) + 4; ++t) {
            char when[32];
            tm utc{};
            gmtime_r(&t, &utc);
            strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
            // The report is named after the kernel's name of the disk.
            stems += " ." + disk_->device().substr(5) + "-" + when + "-read";
        }
        const rig::Result r = as_nobody(
            "cd \"$1\" || exit 1\n"
            "for p in $(seq \"$2\" \"$3\"); do\n"
            "  for n in 0 1 2 3 4 5; do : > .vardo.prom.tmp-$p-$n; done\n"
            "  for s in $4; do : > $s.json.tmp-$p-0; : > $s.json.tmp-$p-1; : > $s.json.tmp-$p-2; done\n"
            "done\n",
            {given, std::to_string(pid + 1), std::to_string(pid + 1000), stems});
        ASSERT_EQ(r.exit_status, 0) << r.err;
    };
    const struct {
        const char *what;
        std::function<void()> make;
        const char *refusal;  // "" when the run goes on
        std::function<void()> check;
    } cases[] = {
        {"another user's symbolic link to a root-only folder",
         [&] {
             fs::create_directory(target);
             ASSERT_EQ(chmod(target.c_str(), 0700), 0);
             ASSERT_EQ(as_nobody("ln -s \"$1\" \"$2\"", {target, given}).exit_status, 0);
         },
         ": a symbolic link, not followed: name the folder by its own path",
         [&] { EXPECT_EQ(names_in(target), std::vector<std::string>{}); }},
        {"another user's folder",
         [&] { ASSERT_EQ(as_nobody("mkdir \"$1\"", {given}).exit_status, 0); },
         ": owned by uid 65534 (nobody), not by root: its owner could swap the files written there for others; give it to "
         "root (chown root ",
         [&] { EXPECT_EQ(names_in(given), std::vector<std::string>{}); }},
        {"root's folder writable by its group",
         [&] {
             fs::create_directory(given);
             ASSERT_EQ(chown(given.c_str(), 0, 65534), 0);
             ASSERT_EQ(chmod(given.c_str(), 0770), 0);
         },
         ": writable by its group (mode 0770) without the sticky bit: they could swap the files written there for "
         "others; take that right away (chmod go-w ",
         [&] { EXPECT_EQ(names_in(given), std::vector<std::string>{}); }},
        {"a sticky folder with another user's metrics file",
         [&] {
             fs::create_directory(given);
             ASSERT_EQ(chmod(given.c_str(), 01777), 0);
             ASSERT_EQ(as_nobody("printf '%s' \"$2\" > \"$1/vardo.prom\"", {given, planted_prom}).exit_status, 0);
         },
         "",
         [&] {
             const std::string prom = read_file(given + "/vardo.prom");
             EXPECT_EQ(prom.find("PRODDISK"), std::string::npos) << prom;
             EXPECT_EQ(prom.find("vardo_evil_total"), std::string::npos) << prom;
             EXPECT_NE(prom.find("vardo_test_done_blocks{"), std::string::npos) << prom;
             struct stat st{};
             ASSERT_EQ(stat((given + "/vardo.prom").c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, 0u);
         }},
        {"a sticky folder full of the temporaries' names",
         [&] {
             fs::create_directory(given);
             ASSERT_EQ(chmod(given.c_str(), 01777), 0);
             plant_temporaries();
         },
         "",
         [&] {
             size_t reports = 0;
             for (const std::string &name : names_in(given))
                 reports += name.ends_with(".json") && name[0] != '.';
             EXPECT_EQ(reports, 1u);
             EXPECT_NE(read_file(given + "/vardo.prom").find("vardo_test_done_blocks{"),
                       std::string::npos);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &path : {given, target})
            fs::remove_all(path);
        c.make();
        const rig::Result run = rig::run(
            sandbox_.command({VARDO_CLI_PATH, "--read", "/dev/sdv", "--no-smart", "--quiet", "--report", given,
                              "--metrics", given}),
            "", 60);
        const bool refused = std::string(c.refusal).size() != 0;
        EXPECT_EQ(run.exit_status, refused ? 1 : 0) << run.out << run.err;
        if (refused) {
            EXPECT_NE(run.err.find("vardo-cli: " + given + c.refusal), std::string::npos) << run.err;
            EXPECT_EQ(run.out.find("Verdict:"), std::string::npos) << "a test ran: " << run.out;
        } else if (std::string(c.what).find("metrics file") != std::string::npos) {
            EXPECT_NE(run.err.find(given + "/vardo.prom: owned by uid 65534 (nobody), not by root: not a file of "
                                           "vardo's; written afresh, none of its series kept"),
                      std::string::npos)
                << run.err;
        }
        c.check();
    }
}

// The folder is held from the start: moved away during the test and
// another put under its path, the checkpoints and the final report and
// metrics all go to the one it was, and no running checkpoint is left.
TEST_F(RootFiles, AFolderSwappedDuringTheTestKeepsEveryFileOfTheRun)
{
    RIG_REQUIRE(true);
    rig::FaultyDisk slow(32 * rig::kBlock, {}, {{0, 31, 100}});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdw", slow.device(), slow.size());
    rig::Child child(sandbox.command({VARDO_CLI_PATH, "--read", "/dev/sdw", "--no-smart", "--quiet", "--report",
                                      reports(), "--metrics", reports()}));
    const auto checkpoint_kept = [&] {
        for (const std::string &name : names_in(reports()))
            if (name.ends_with(".json"))
                return true;
        return false;
    };
    for (int i = 0; i < 2000 && !checkpoint_kept(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(checkpoint_kept()) << child.stderr_text();
    const std::string moved = dir_ + "/moved";
    fs::rename(reports(), moved);
    fs::create_directory(reports());
    int status = -1, sig = 0;
    ASSERT_TRUE(child.wait_exit(60, &status, &sig));
    EXPECT_EQ(status, 0) << child.stderr_text();
    EXPECT_EQ(names_in(reports()), std::vector<std::string>{}) << "a file went to the folder put in its place";
    std::string report;
    for (const std::string &name : names_in(moved))
        if (name.ends_with(".json"))
            report = read_file(moved + "/" + name);
    EXPECT_NE(report.find("\"state\":\"finished\""), std::string::npos) << report;
    const std::string prom = read_file(moved + "/vardo.prom");
    const size_t running = prom.find("\nvardo_test_running{");
    ASSERT_NE(running, std::string::npos) << prom;
    EXPECT_EQ(prom.substr(prom.find('\n', running + 1) - 2, 3), " 0\n") << "the run's end is in it: " << prom;
}

// A run killed during its test (kill -9, a power loss) leaves its series
// marked running; the next run's write, of another disk, drops them, as the
// disk may be tested under another name since.
TEST_F(RootFiles, AKilledRunsRunningSeriesAreDroppedByTheNextWrite)
{
    RIG_REQUIRE(true);
    rig::FaultyDisk slow(32 * rig::kBlock, {}, {{0, 31, 150}});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdw", slow.device(), slow.size());
    sandbox.add_disk("sdv", disk_->device(), disk_->size());
    const std::string prom = reports() + "/vardo.prom";
    const auto running_lines = [&] {
        std::vector<std::string> found;
        std::istringstream lines(read_file(prom));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("vardo_test_running{", 0) == 0)
                found.push_back(line);
        return found;
    };
    {
        rig::Child killed(sandbox.command({VARDO_CLI_PATH, "--read", "/dev/sdw", "--no-smart", "--quiet", "--metrics",
                                           reports()}));
        const std::string pid_value = "} " + std::to_string(killed.pid()) + "\n";
        for (int i = 0; i < 2000 && read_file(prom).find(pid_value) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(read_file(prom).find(pid_value), std::string::npos) << read_file(prom) << killed.stderr_text();
        // Still this test's child, and still vardo-cli.
        ASSERT_EQ(read_file("/proc/" + std::to_string(killed.pid()) + "/comm"), "vardo-cli\n");
        killed.signal(SIGKILL);
        int sig = 0;
        ASSERT_TRUE(killed.wait_exit(20, nullptr, &sig));
        ASSERT_EQ(sig, SIGKILL);
    }
    ASSERT_EQ(running_lines().size(), 1u);
    EXPECT_TRUE(running_lines()[0].ends_with(" 1")) << running_lines()[0];

    const rig::Result next = rig::run(
        sandbox.command({VARDO_CLI_PATH, "--read", "/dev/sdv", "--no-smart", "--quiet", "--metrics", reports()}), "", 60);
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_NE(next.err.find(prom + ": the series of 1 test marked running whose process has ended were dropped"),
              std::string::npos)
        << next.err;
    const std::vector<std::string> left = running_lines();
    ASSERT_EQ(left.size(), 1u) << read_file(prom);
    EXPECT_TRUE(left[0].ends_with(" 0")) << "the next run's own, ended: " << left[0];
}

}  // namespace
