// SPDX-License-Identifier: GPL-2.0-or-later
// The session's temperature watch over a fault disk whose hwmon is a
// fixture file the test changes: a test pauses when the drive reaches its
// critical temperature and goes on only 5 degrees below it, at any depth,
// the pause in the record and in no block's time; a drive without any
// temperature is said once.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fault_support.h"
#include "libdiskprobe.h"
#include "session/disk_session.h"

namespace {

namespace fs = std::filesystem;
using fault::FaultTest;

void init_library_once()
{
    static bool done = [] {
        if (dp_init() != 0)
            std::abort();
        // dp_init makes the calling thread real-time; the test need not be.
        sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
        return true;
    }();
    (void)done;
}

// A sysfs root of its own holding only the disk's hwmon, removed after the test.
class FixtureHwmon {
public:
    explicit FixtureHwmon(const std::string &disk_name)
    {
        std::string tmpl = "/tmp/vardo-rig-sys-" + std::to_string(getpid()) + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        hwmon_ = root_ + "/block/" + disk_name + "/device/hwmon/hwmon3";
        fs::create_directories(hwmon_);
    }
    ~FixtureHwmon() { fs::remove_all(root_); }
    void set(const char *file, int celsius) const
    {
        // Whole at once, as the kernel shows an attribute.
        const std::string tmp = hwmon_ + "/." + file;
        std::ofstream(tmp) << celsius * 1000 << "\n";
        fs::rename(tmp, hwmon_ + "/" + file);
    }
    const std::string &root() const { return root_; }

private:
    std::string root_, hwmon_;
};

struct Said {
    std::mutex lock;
    std::string lines;
    void add(const std::string &text)
    {
        std::lock_guard<std::mutex> hold(lock);
        lines += text;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }
};

SessionResult read_with_watch(const std::string &device, const TemperatureWatchConfig &watch,
                              std::optional<int> depth, Said &said)
{
    SessionRequest request;
    request.devices = {device};
    request.outputs.smart = false;
    request.queue_depth = depth;
    request.temperature = watch;
    SessionHooks hooks;
    hooks.say = [&said](const std::string &text) { said.add(text + "\n"); };
    hooks.say_output = [&said](const std::string &lines) { said.add(lines); };
    return session_run(request, hooks);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class PausedAtTheLimit : public FaultTest, public ::testing::WithParamInterface<int> {};

// 48 blocks of 25 ms: the drive reaches 70 °C a quarter second in, cools
// to 67 (still paused: not 5 below) and then to 64, when the test goes on.
TEST_P(PausedAtTheLimit, AtTheLimitUntilFiveDegreesBelowItAndInNoBlocksTime)
{
    init_library_once();
    const uint64_t blocks = 48;
    rig::FaultyDisk disk(blocks * rig::kBlock, {}, {{0, blocks - 1, 25}});
    const std::string name = disk.device().substr(5);
    FixtureHwmon hwmon(name);
    hwmon.set("temp1_input", 45);
    hwmon.set("temp1_crit", 70);
    TemperatureWatchConfig watch;
    watch.roots.sys = hwmon.root();
    watch.interval_ms = 20;
    const double hot_at = 0.25, still_hot_at = 0.6, cool_at = 1.2;
    const auto start = std::chrono::steady_clock::now();
    std::thread weather([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(hot_at));
        hwmon.set("temp1_input", 70);
        std::this_thread::sleep_for(std::chrono::duration<double>(still_hot_at - hot_at));
        hwmon.set("temp1_input", 67);
        std::this_thread::sleep_for(std::chrono::duration<double>(cool_at - still_hot_at));
        hwmon.set("temp1_input", 64);
    });
    Said said;
    const SessionResult result = read_with_watch(disk.device(), watch, GetParam(), said);
    weather.join();
    const double took = seconds_since(start);
    ASSERT_EQ(result.disks.size(), 1u);
    ASSERT_NE(result.disks[0].record, nullptr) << said.all();
    const DiskRecord &rec = *result.disks[0].record;
    EXPECT_EQ(rec.blocks_done, blocks);
    EXPECT_FALSE(rec.interrupted);
    const TemperatureRecord &t = rec.temperature;
    EXPECT_TRUE(t.watched);
    EXPECT_EQ(t.source, "hwmon");
    EXPECT_EQ(t.critical_celsius, 70);
    EXPECT_EQ(t.critical_from, "hwmon");
    EXPECT_EQ(t.min_celsius, 45);
    EXPECT_EQ(t.max_celsius, 70);
    ASSERT_EQ(t.pauses.size(), 1u) << said.all();
    const TemperaturePause &pause = t.pauses[0];
    EXPECT_EQ(pause.celsius, 70);
    EXPECT_EQ(pause.resumed_celsius, 64) << "went on above the hysteresis";
    EXPECT_GE(pause.paused_seconds, cool_at - hot_at - 0.15);
    EXPECT_LE(pause.paused_seconds, took);
    // The blocks waited at the gate, not in the disk: no block holds the
    // pause, and the test took the pause longer than its blocks alone.
    for (const SlowBlock &slow : rec.slowest)
        EXPECT_LT(slow.us, 300000u) << "block " << slow.block;
    EXPECT_GE(rec.seconds, blocks * 0.025 / GetParam() + pause.paused_seconds - 0.1);
    const std::string lines = said.all();
    EXPECT_NE(lines.find(disk.device() + ": 70 \u00b0C, at its critical temperature (70 \u00b0C, hwmon): paused "
                                         "until it is 65 \u00b0C or cooler\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find(disk.device() + ": 64 \u00b0C: going on after "), std::string::npos) << lines;
}

INSTANTIATE_TEST_SUITE_P(Depths, PausedAtTheLimit, ::testing::Values(1, 4));

// --max-temp in place of the drive's own limit; a drive that gives none
// runs without pausing, said once over many readings.
class TemperatureWatch : public FaultTest {};

TEST_F(TemperatureWatch, TheUsersLimitOrNoneSaidOnce)
{
    init_library_once();
    const uint64_t blocks = 16;
    rig::FaultyDisk disk(blocks * rig::kBlock, {}, {{0, blocks - 1, 20}});
    const std::string name = disk.device().substr(5);
    {
        FixtureHwmon hwmon(name);
        hwmon.set("temp1_input", 50);
        hwmon.set("temp1_crit", 70);
        TemperatureWatchConfig watch;
        watch.roots.sys = hwmon.root();
        watch.interval_ms = 20;
        watch.max_celsius = 40;
        std::thread weather([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            hwmon.set("temp1_input", 35);
        });
        Said said;
        const SessionResult result = read_with_watch(disk.device(), watch, std::nullopt, said);
        weather.join();
        ASSERT_NE(result.disks[0].record, nullptr) << said.all();
        const TemperatureRecord &t = result.disks[0].record->temperature;
        EXPECT_EQ(t.critical_celsius, 40);
        EXPECT_EQ(t.critical_from, "--max-temp");
        ASSERT_EQ(t.pauses.size(), 1u) << said.all();
        EXPECT_EQ(t.pauses[0].celsius, 50);  // paused from the first reading, before any block
        EXPECT_EQ(t.pauses[0].seconds, 0);
        EXPECT_EQ(t.pauses[0].resumed_celsius, 35);
    }
    const std::string no_sys = "/tmp/vardo-rig-sys-" + std::to_string(getpid()) + "-none";
    TemperatureWatchConfig watch;
    watch.roots.sys = no_sys;
    watch.interval_ms = 20;
    watch.smart = false;
    Said said;
    const SessionResult result = read_with_watch(disk.device(), watch, std::nullopt, said);
    ASSERT_NE(result.disks[0].record, nullptr) << said.all();
    const TemperatureRecord &t = result.disks[0].record->temperature;
    EXPECT_EQ(result.disks[0].record->blocks_done, blocks);
    EXPECT_TRUE(t.pauses.empty());
    EXPECT_EQ(t.source, "");
    EXPECT_EQ(t.unavailable, "it has no hwmon temperature, and SMART is not read (--no-smart)");
    EXPECT_EQ(said.all(), disk.device() + ": its temperature is not watched: it has no hwmon temperature, and "
                                          "SMART is not read (--no-smart)\n");
}

}  // namespace
