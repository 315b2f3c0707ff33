// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --patrol on the rig's fault disks: a pass stopped by SIGTERM or
// killed and started again goes on from its place, to the report of an
// uninterrupted pass, kept as the disk's last pass; a disk replaced under
// the same kernel name starts a patrol of its own, and a state of another
// disk under a drive's key is refused; the worker reads at the idle I/O
// class; a bad sector is found and fires the patrol's alert rule.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "fault_support.h"
#include "metrics_support.h"
#include "report_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rig::kBlock;

constexpr const char kSerial[] = "RIG-PATROL-1";
// sysfs's model in the sandbox, as the key spells it.
constexpr const char kKeyOf1[] = "serial-RIG_TEST_DISK_RIG-PATROL-1";

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

json parsed_or_null(const std::string &path)
{
    if (!fs::exists(path))
        return json();
    return json::parse(read_file(path), nullptr, false);
}

// The kept passes of a key: KEY-YYYYMMDDTHHMMSSZ.json (-2.json... for
// passes begun in the same second).
std::vector<std::string> kept_passes(const std::string &dir, const std::string &key)
{
    const std::regex name(key + "-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\\.json");
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir))
        if (std::regex_match(entry.path().filename().string(), name))
            found.push_back(entry.path());
    return found;
}

std::vector<uint64_t> failing_blocks(const json &report)
{
    std::vector<uint64_t> blocks;
    for (const json &e : report.at("errors"))
        blocks.push_back(e.at("offset").get<uint64_t>() / kBlock);
    return blocks;
}

uint64_t sum_of(const json &classes)
{
    uint64_t total = 0;
    for (const auto &[name, count] : classes.items())
        total += count.get<uint64_t>();
    return total;
}

// Whether one of the process's threads reads at the idle I/O class
// (ioprio_get on each of its thread ids).
bool a_thread_reads_idle(pid_t pid)
{
    constexpr int WHO_PROCESS = 1, CLASS_SHIFT = 13, CLASS_IDLE = 3;
    std::error_code ec;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const long tid = std::strtol(task.path().filename().c_str(), nullptr, 10);
        const long prio = syscall(SYS_ioprio_get, WHO_PROCESS, static_cast<int>(tid));
        if (prio >= 0 && (prio >> CLASS_SHIFT) == CLASS_IDLE)
            return true;
    }
    return false;
}

class Patrol : public fault::FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        if (IsSkipped())
            return;
        metrics_dir_ = scratch_path("metrics");
        fs::create_directory(metrics_dir_);
    }

    std::vector<std::string> patrol_argv(const rig::Sandbox &sandbox, std::vector<std::string> more = {}) const
    {
        // One block at a time: the fault disk's delays then set the pace.
        std::vector<std::string> argv = {fault::cli_path(), "--patrol", "/dev/sdv",  "--no-smart", "--quiet",
                                         "--queue-depth",   "1",        "--metrics", metrics_dir_};
        argv.insert(argv.end(), more.begin(), more.end());
        return sandbox.command(argv);
    }

    static std::string state_dir(const rig::Sandbox &sandbox) { return sandbox.seal_key_dir() + "/patrol"; }

    std::string metrics_text() const { return read_file(metrics_dir_ + "/vardo.prom"); }

    std::string metrics_dir_;
};

TEST_F(Patrol, AStoppedPassGoesOnFromItsPlaceToTheReportOfAnUninterruptedPass)
{
    // 20 ms a block: a pass takes 13 s; the checkpoints come every 10 s.
    constexpr uint64_t kBlocks = 640;
    const std::vector<rig::BlockRange> bad = {{3, 3}, {200, 201}, {450, 450}, {630, 630}};
    rig::FaultyDisk disk(kBlocks * kBlock, bad, {{0, kBlocks - 1, 20}});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    sandbox.set_disk_file("sdv", "device/serial", std::string(kSerial) + "\n");
    const std::string state = state_dir(sandbox) + "/" + kKeyOf1 + ".json";
    const std::string name = fs::path(disk.device()).filename();

    const rig::Result plain =
        rig::run(sandbox.command({fault::cli_path(), "--read", "/dev/sdv", "--no-smart", "--quiet", "--json"}), "", 60,
                 program_env());
    ASSERT_EQ(plain.exit_status, 2) << plain.err;
    const json reference = json::parse(plain.out.substr(0, plain.out.find('\n')));

    const struct {
        int signo;
        const char *state_after;  // the state file's state once the run has ended
    } stops[] = {{SIGTERM, "interrupted"}, {SIGKILL, "running"}};
    for (const auto &stop : stops) {
        SCOPED_TRACE(strsignal(stop.signo));
        rig::Child cli(patrol_argv(sandbox), program_env());
        json first;
        ASSERT_TRUE(fault::wait_until([&] { return (first = parsed_or_null(state)).is_object(); }, 5))
            << "no state file in the first seconds: " << cli.stderr_text();
        EXPECT_EQ(first.at("patrol_key"), kKeyOf1);
        EXPECT_EQ(first.at("io").at("io_class"), "idle");
        EXPECT_FALSE(first.at("io").contains("io_class_refused_errno"));
        EXPECT_TRUE(a_thread_reads_idle(cli.pid())) << "no thread of the patrol reads at the idle class";
        // Past the first checkpoint, which a kill -9 keeps.
        json later;
        ASSERT_TRUE(fault::wait_until(
            [&] {
                later = parsed_or_null(state);
                return later.is_object() && later.at("blocks_done").get<uint64_t>() > 100;
            },
            13))
            << "the state file was not written again";
        cli.signal(stop.signo);
        int status = 0, signal = 0;
        ASSERT_TRUE(cli.wait_exit(20, &status, &signal));
        if (stop.signo == SIGKILL)
            ASSERT_EQ(signal, SIGKILL);
        else
            EXPECT_EQ(status, 2) << "failing (block 3), interrupted: " << cli.stderr_text();

        const json kept = json::parse(read_file(state));
        EXPECT_EQ(kept.at("state"), stop.state_after);
        const uint64_t done = kept.at("blocks_done");
        ASSERT_GT(done, 100u);
        ASSERT_LT(done, kBlocks);
        EXPECT_TRUE(kept_passes(state_dir(sandbox), kKeyOf1).empty());

        const rig::Result again = rig::run(patrol_argv(sandbox), "", 60, program_env());
        ASSERT_EQ(again.exit_status, 2) << again.err;
        EXPECT_NE(again.err.find("goes on at block " + std::to_string(done)), std::string::npos) << again.err;
        EXPECT_FALSE(fs::exists(state)) << "a complete pass is kept under its own name";
        const std::vector<std::string> passes = kept_passes(state_dir(sandbox), kKeyOf1);
        ASSERT_EQ(passes.size(), 1u);
        const json whole = json::parse(read_file(passes[0]));
        EXPECT_EQ(report_test::schema_problems(whole.dump()), "");
        EXPECT_EQ(whole.at("state"), "finished");
        EXPECT_EQ(whole.at("started"), kept.at("started")) << "the pass began with its first run";
        EXPECT_EQ(whole.at("blocks_done"), reference.at("blocks_done"));
        EXPECT_EQ(whole.at("errors"), reference.at("errors"));
        EXPECT_EQ(failing_blocks(whole), (std::vector<uint64_t>{3, 200, 201, 450, 630}));
        EXPECT_EQ(whole.at("classes").at("error"), reference.at("classes").at("error"));
        EXPECT_EQ(sum_of(whole.at("classes")), kBlocks);
        EXPECT_EQ(whole.at("verdict"), reference.at("verdict"));
        EXPECT_EQ(whole.at("reasons").at(0), reference.at("reasons").at(0));
        ASSERT_EQ(whole.at("runs").size(), 2u) << whole.at("runs");
        EXPECT_EQ(whole.at("runs")[1].at("first_block"), done) << "went on where it stopped";
        EXPECT_EQ(whole.at("runs")[1].at("blocks"), kBlocks - done);
        EXPECT_TRUE(fs::exists(state_dir(sandbox) + "/" + fs::path(passes[0]).stem().string() + ".badblocks"));

        // The metrics: the last complete pass, its verdict and its failing
        // blocks, apart from any read test's.
        const std::string text = metrics_text();
        const std::vector<PromLabel> pass = {{"device", name}, {"test", "patrol"}, {"scope", "disk"}};
        EXPECT_EQ(sample_value(text, "vardo_test_failed_blocks", pass), "5") << text;
        EXPECT_EQ(sample_value(text, "vardo_test_verdict",
                               {{"device", name}, {"test", "patrol"}, {"scope", "disk"}, {"verdict", "failing"}}),
                  "1");
        EXPECT_TRUE(sample_value(text, "vardo_test_last_run_timestamp_seconds", pass).has_value());
        fs::remove(passes[0]);
        for (const auto &entry : fs::directory_iterator(state_dir(sandbox)))
            fs::remove(entry.path());
    }
}

TEST_F(Patrol, ADiskReplacedUnderTheSameNameHasAPatrolOfItsOwn)
{
    // The first disk's pass stopped part way; its state stays for it.
    constexpr uint64_t kBlocks = 256;
    rig::Sandbox first;
    std::string kept_before;
    {
        rig::FaultyDisk disk(kBlocks * kBlock, {}, {{0, kBlocks - 1, 20}});
        first.add_disk("sdv", disk.device(), disk.size());
        first.set_disk_file("sdv", "device/serial", std::string(kSerial) + "\n");
        rig::Child cli(patrol_argv(first), program_env());
        const std::string state = state_dir(first) + "/" + kKeyOf1 + ".json";
        ASSERT_TRUE(fault::wait_until([&] { return parsed_or_null(state).is_object(); }, 5)) << cli.stderr_text();
        fault::sleep_ms(1500);
        cli.signal(SIGTERM);
        int status = 0;
        ASSERT_TRUE(cli.wait_exit(20, &status, nullptr));
        ASSERT_EQ(status, 4) << cli.stderr_text();
        kept_before = read_file(state);
        ASSERT_GT(json::parse(kept_before).at("blocks_done").get<uint64_t>(), 0u);
    }

    const struct {
        const char *name;
        const char *serial;
        uint64_t blocks;
        int status;
        const char *said;  // on standard error
    } cases[] = {
        // Another drive in the same bay: its own key, a pass from block 0.
        {"another drive", "RIG-PATROL-2", 64, 0, nullptr},
        // A drive of the first one's serial but another size: refused, the
        // first one's state left as it is.
        {"the key of another size", kSerial, 128, 1, "not patrolled: its patrol state "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig::TestDisk disk(c.blocks * kBlock);
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        sandbox.set_disk_file("sdv", "device/serial", std::string(c.serial) + "\n");
        // The first machine's state folder and seal key, as they were.
        const rig::Result copied = rig::run({"cp", "-a", state_dir(first), sandbox.seal_key_dir() + "/"}, "", 10, {});
        ASSERT_EQ(copied.exit_status, 0) << copied.err;
        ASSERT_EQ(rig::run({"cp", "-a", first.seal_key_dir() + "/seal.key", sandbox.seal_key_dir() + "/"}, "", 10, {})
                      .exit_status,
                  0);

        const rig::Result ran = rig::run(patrol_argv(sandbox), "", 60, program_env());
        EXPECT_EQ(ran.exit_status, c.status) << ran.err;
        if (c.said != nullptr) {
            EXPECT_NE(ran.err.find(c.said), std::string::npos) << ran.err;
        }
        EXPECT_EQ(read_file(state_dir(sandbox) + "/" + kKeyOf1 + ".json"), kept_before)
            << "the first disk's state was touched";
        if (c.status != 0)
            continue;
        const std::vector<std::string> passes = kept_passes(state_dir(sandbox), "serial-RIG_TEST_DISK_RIG-PATROL-2");
        ASSERT_EQ(passes.size(), 1u) << ran.err;
        const json pass = json::parse(read_file(passes[0]));
        ASSERT_EQ(pass.at("runs").size(), 1u) << "a pass of its own, from its first block";
        EXPECT_EQ(pass.at("runs")[0].at("first_block"), 0);
        EXPECT_EQ(pass.at("blocks_done"), c.blocks);
        EXPECT_EQ(pass.at("device").at("serial"), c.serial);

        // The schedule: a start within --new-pass-after of the last complete
        // pass begins none; one without it begins the next pass at once.
        const rig::Result held_back = rig::run(patrol_argv(sandbox, {"--new-pass-after", "1"}), "", 60, program_env());
        EXPECT_EQ(held_back.exit_status, 0) << held_back.err;
        EXPECT_NE(held_back.err.find("its last pass is complete; the next begins at a start from"), std::string::npos)
            << held_back.err;
        EXPECT_EQ(kept_passes(state_dir(sandbox), "serial-RIG_TEST_DISK_RIG-PATROL-2").size(), 1u);
        const rig::Result next = rig::run(patrol_argv(sandbox), "", 60, program_env());
        EXPECT_EQ(next.exit_status, 0) << next.err;
        EXPECT_EQ(kept_passes(state_dir(sandbox), "serial-RIG_TEST_DISK_RIG-PATROL-2").size(), 2u);
    }
}

// --max-rate on a memory disk that answers in well under a millisecond:
// the test cannot go faster than the cap, the waits between blocks are in
// no block's time, and the report and the summary say the pace.
TEST_F(Patrol, AReadAtMaxRateWaitsBetweenBlocksNotInThem)
{
    constexpr uint64_t kBlocks = 16;
    constexpr uint64_t kRate = 1310720;  // 1310.72K: a block every 50 ms
    rig::TestDisk disk(kBlocks * kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    for (const char *depth : {"1", "4"}) {
        SCOPED_TRACE(std::string("--queue-depth ") + depth);
        const rig::Result ran =
            rig::run(sandbox.command({fault::cli_path(), "--read", "/dev/sdv", "--no-smart", "--quiet", "--json",
                                      "--queue-depth", depth, "--max-rate", "1310.72K", "--io-class", "best-effort:6"}),
                     "", 60, program_env());
        ASSERT_EQ(ran.exit_status, 0) << ran.err;
        const json report = json::parse(ran.out.substr(0, ran.out.find('\n')));
        EXPECT_EQ(report.at("io").at("max_rate_bytes_per_second"), kRate);
        EXPECT_EQ(report.at("io").at("io_class"), "best-effort:6");
        // 15 spacings of 50 ms at the least, whatever the machine.
        EXPECT_GE(report.at("pass_seconds").get<double>(), 0.75 * 0.999) << "faster than the cap";
        // Had a wait been timed, most blocks would take 50 ms.
        EXPECT_LT(report.at("latency_us").at("p50").get<double>(), 25000) << report.at("latency_us");
        EXPECT_NE(ran.err.find("  Pace:     at most 1.3 MB/s, I/O class best-effort:6\n"), std::string::npos)
            << ran.err;
    }
}

// A cap about as fast as the memory disk at depth auto: the gate holds
// blocks back while the probe's steps close, and every run ends (a probe
// step that closed while the gate held a block once spun for good).
TEST_F(Patrol, AProbeOfAutoUnderACapEndsItsSteps)
{
    rig::TestDisk disk(uint64_t{512} << 20);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    for (int run = 0; run < 6; ++run) {
        const rig::Result ran =
            rig::run(sandbox.command({fault::cli_path(), "--read", "/dev/sdv", "--no-smart", "--quiet", "--json",
                                      "--queue-depth", "auto", "--max-rate", "2000M"}),
                     "", 30, program_env());
        ASSERT_EQ(ran.term_signal, 0) << "run " << run << " did not end: " << ran.err;
        ASSERT_EQ(ran.exit_status, 0) << ran.err;
        const json report = json::parse(ran.out.substr(0, ran.out.find('\n')));
        EXPECT_EQ(report.at("blocks_done"), 8192);
        EXPECT_TRUE(report.at("io").at("queue_depth_auto").get<bool>());
    }
}

TEST_F(Patrol, ABadSectorIsFoundAndFiresThePatrolsAlert)
{
    const rig::Result promtool = rig::run({"sh", "-c", "command -v promtool"}, "", 10, {});
    if (promtool.exit_status != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    constexpr uint64_t kBlocks = 128;
    rig::SectorFaults sectors;
    sectors.bad = {{6000, 6000}};  // in block 46
    rig::FaultyDisk disk(kBlocks * kBlock, {}, {}, {}, sectors);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    sandbox.set_disk_file("sdv", "device/serial", std::string(kSerial) + "\n");
    const rig::Result ran = rig::run(patrol_argv(sandbox, {"--narrow", "all"}), "", 60, program_env());
    ASSERT_EQ(ran.exit_status, 2) << ran.err;
    const std::vector<std::string> passes = kept_passes(state_dir(sandbox), kKeyOf1);
    ASSERT_EQ(passes.size(), 1u);
    const json pass = json::parse(read_file(passes[0]));
    EXPECT_EQ(failing_blocks(pass), std::vector<uint64_t>{46});
    EXPECT_EQ(pass.at("errors")[0].at("sectors"), json::parse(R"([{"lba": 6000, "count": 1}])"));

    // The metrics file as node_exporter serves it, an hour of scrapes, and
    // the repo's rules: the patrol's alert fires, naming the disk.
    std::string series;
    std::istringstream lines(metrics_text());
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.rfind(' ');
        const std::string value = line.substr(space + 1);
        // The series the rules can use: plain numbers (a quantile of no
        // block is NaN).
        if (value.find_first_not_of("0123456789.e+-") != std::string::npos)
            continue;
        std::string labels = line.substr(0, space);
        const size_t brace = labels.find('{');
        labels.insert(brace + 1, "instance=\"h1:9100\",job=\"node\",");
        std::string quoted;
        for (char ch : labels)
            quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        series += "      - series: '" + quoted + "'\n        values: '" + value + "x60'\n";
    }
    const std::string name = fs::path(disk.device()).filename();
    const std::string rules = fs::absolute(fs::path(PROJECT_SOURCE_DIR) / "contrib/prometheus/vardo-alerts.yml");
    const std::string test_file = scratch_path("patrol-alert.yml");
    std::ofstream(test_file) << "rule_files:\n  - " << rules
                             << "\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n"
                             << series << "    alert_rule_test:\n      - eval_time: 10m\n"
                             << "        alertname: VardoPatrolFoundFailingBlocks\n        exp_alerts:\n"
                             << "          - exp_labels:\n              severity: critical\n"
                             << "              instance: h1:9100\n              job: node\n"
                             << "              device: " << name << "\n              model: RIG TEST DISK\n"
                             << "              serial: " << kSerial << "\n              test: patrol\n"
                             << "              scope: disk\n"
                             << "            exp_annotations:\n"
                             << "              summary: The patrol of " << name << " on h1:9100 found failing blocks\n"
                             << "              description: The patrol read of " << name << " (RIG TEST DISK, serial "
                             << kSerial << ") found 1 blocks that could not be read. Its report in "
                             << "/var/lib/vardo/patrol names them.\n";
    const rig::Result checked = rig::run({"promtool", "test", "rules", test_file}, "", 60, {});
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

}  // namespace
