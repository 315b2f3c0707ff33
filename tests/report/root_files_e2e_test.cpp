// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli's files as root, end to end in the rig's sandbox: without sysfs
// the DEVICE argument never becomes a path of the report files nor the
// metrics label; a metrics folder whose lock someone else holds costs the
// metrics only, after a bounded wait or at once on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
