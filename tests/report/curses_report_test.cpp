// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses --report DIR in a tmux pane: after the test the message area
// names the report, which is whole, valid, and counts what the screen shows.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "record/block_classes.h"
#include "report_support.h"
#include "rig.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int COLS_ = 100;
constexpr int LINES_ = 30;
constexpr uint64_t BLOCK = 65536;

// The counter beside each legend entry of a 100 x 30 test screen, top down:
// the five time classes, ">500ms", errors.
std::vector<uint64_t> screen_counters(const std::string &capture)
{
    std::vector<std::string> lines;
    std::istringstream in(capture);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<uint64_t> counters;
    const std::regex number(R"((\d+)\s*$)");
    for (int row = 4; row < 11; ++row) {
        std::smatch m;
        if (row >= static_cast<int>(lines.size()) || !std::regex_search(lines[row], m, number))
            return {};
        counters.push_back(std::stoull(m[1]));
    }
    return counters;
}

using report_test::read_file;

// A folder of its own for each run's reports, removed at the end.
struct ReportFolder {
    std::string dir = "/tmp/vardo-rig-reports-" + std::to_string(getpid()) + "-XXXXXX";
    ReportFolder() { EXPECT_NE(mkdtemp(dir.data()), nullptr); }
    ~ReportFolder() { std::error_code e; fs::remove_all(dir, e); }
    ReportFolder(const ReportFolder &) = delete;
    ReportFolder &operator=(const ReportFolder &) = delete;
    json only_report() const
    {
        std::vector<std::string> kept;
        for (const auto &entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".json")
                kept.push_back(entry.path());
        EXPECT_EQ(kept.size(), 1u) << dir;
        return kept.size() == 1 ? json::parse(read_file(kept[0])) : json();
    }
};

// From the first menu to a read test of the first disk started.
testing::AssertionResult start_read_test(rig::Tmux &tmux)
{
    if (!tmux.wait_for("Choose device", 15))
        return testing::AssertionFailure() << "no device menu\n" << tmux.capture();
    tmux.send_keys({"Enter"});
    if (!tmux.wait_for("Choose action", 15))
        return testing::AssertionFailure() << "no action menu\n" << tmux.capture();
    tmux.send_keys({"Down", "Down", "Enter"});
    return testing::AssertionSuccess();
}

// From the finished test's screen back to the device menu, then out.
testing::AssertionResult leave_program(rig::Tmux &tmux)
{
    tmux.send_keys({"Enter"});
    if (!tmux.wait_for("Choose device", 15))
        return testing::AssertionFailure() << "no device menu after the test\n" << tmux.capture();
    tmux.send_keys({"Escape"});
    return testing::AssertionSuccess();
}

TEST(CursesReport, TheReportIsNamedOnScreenAndCountsWhatTheScreenShows)
{
    RIG_REQUIRE(true);
    const ReportFolder folder;
    const std::string &dir = folder.dir;

    // 64 whole blocks and a short last one; the middle one and the last fail.
    const uint64_t size = 64 * BLOCK + 12288;
    rig::FaultyDisk disk(size, {{30, 30}, {64, 64}}, {{20, 20, 80}});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    rig::Tmux tmux(COLS_, LINES_, sandbox.command({VARDO_CURSES_PATH, "--report", dir}),
                   {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
    ASSERT_TRUE(start_read_test(tmux));
    ASSERT_TRUE(tmux.wait_for("Press any key", 60)) << tmux.capture();
    ASSERT_TRUE(tmux.wait_for("Report: ", 15)) << tmux.capture();
    const std::string capture = tmux.capture();
    SCOPED_TRACE(capture);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(capture, m, std::regex("Report: (\\S+\\.json)")));
    const std::string path = m[1];
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir));
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(R"(sdv-\d{8}T\d{6}Z-read\.json)")))
        << path;
    const std::string text = read_file(path);
    EXPECT_EQ(report_test::schema_problems(text), "");
    const json report = json::parse(text);

    EXPECT_EQ(report["blocks_done"], 65);
    EXPECT_EQ(report["interrupted"], false);
    EXPECT_EQ(report["verdict"], "failing");
    ASSERT_EQ(report["errors"].size(), 2u);
    EXPECT_EQ(report["errors"][0]["offset"], 30 * BLOCK);
    EXPECT_EQ(report["errors"][1]["offset"], 64 * BLOCK);
    EXPECT_EQ(report["errors"][1]["lba"], 64 * BLOCK / 512);

    // The screen counts every block, as the report does.
    const std::vector<uint64_t> shown = screen_counters(capture);
    ASSERT_EQ(shown.size(), 7u);
    for (int c = 0; c < 7; ++c) {
        const uint64_t counted = report["classes"][block_class_label(c)];
        EXPECT_EQ(counted, shown[c]) << block_class_label(c);
    }
    EXPECT_EQ(report["classes"]["error"], shown[6]);

    const std::string list = read_file(path.substr(0, path.size() - 5) + ".badblocks");
    std::string expected;
    for (uint64_t b = 480; b < 496; ++b)
        expected += std::to_string(b) + "\n";
    expected += "1024\n1025\n1026\n";
    EXPECT_EQ(list, expected);

    EXPECT_TRUE(leave_program(tmux));
}


// A read test of the first disk in vardo-curses --report dir.
void curses_read_report(const rig::Sandbox &sandbox, const std::string &dir)
{
    rig::Tmux tmux(COLS_, LINES_, sandbox.command({VARDO_CURSES_PATH, "--report", dir}),
                   {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
    ASSERT_TRUE(start_read_test(tmux));
    EXPECT_TRUE(tmux.wait_for("Report: ", 60)) << tmux.capture();
    EXPECT_TRUE(tmux.wait_for("Press any key", 15)) << tmux.capture();
    EXPECT_TRUE(leave_program(tmux));
}

// Both programs describe a disk by what its open node says, not by the
// menus' list: here a disk of an odd number of sectors, which the list
// (counting whole KiB, as /proc/partitions does) shows 512 bytes short, with
// a model padded as SATA drives pad it and a serial.
TEST(CursesReport, TheDeviceAndTheRangeAreTheSameAsInTheLineProgramsReport)
{
    RIG_REQUIRE(false);
    const uint64_t size = 16 * BLOCK + 512;
    rig::TestDisk disk(size);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), size, "RIG TEST DISK   ");
    {
        std::ofstream serial(sandbox.dir() + "/sys-block/sdv/device/serial");
        serial << "RIG-SERIAL-0042\n";
    }
    ReportFolder from_cli, from_curses;
    const rig::Result r =
        rig::run(sandbox.command({VARDO_CLI_PATH, "--read", "/dev/sdv", "--report", from_cli.dir}), "",
                 60);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const json cli = from_cli.only_report();
    curses_read_report(sandbox, from_curses.dir);
    const json curses = from_curses.only_report();
    ASSERT_TRUE(cli.is_object() && curses.is_object());

    EXPECT_EQ(cli["device"]["capacity_bytes"], size);
    EXPECT_EQ(cli["device"]["serial"], "RIG-SERIAL-0042");
    for (const char *key : {"path", "model", "serial", "capacity_bytes", "logical_sector_bytes"})
        EXPECT_EQ(curses["device"][key], cli["device"][key]) << key;
    for (const char *key : {"range", "blocks_total", "blocks_done"})
        EXPECT_EQ(curses[key], cli[key]) << key;
    EXPECT_EQ(curses["blocks_total"], 17);
}

TEST(CursesReport, AFolderThatCannotTakeReportsIsRefusedBeforeTheScreen)
{
    RIG_REQUIRE(false);
    const std::string missing = "/tmp/vardo-rig-reports-" + std::to_string(getpid()) + "-missing";
    const rig::Result r = rig::run({VARDO_CURSES_PATH, "--report", missing}, "", 30, {"TERM=dumb"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vardo-curses: " + missing + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

// SMART before and after the full-screen test, through a stand-in whose
// second answer has more pending sectors.
TEST(CursesReport, SmartBeforeAndAfterTheTestIsInTheReport)
{
    RIG_REQUIRE(false);
    const ReportFolder folder;
    const std::string &dir = folder.dir;
    report_test::SmartctlStandIn smartctl(
        {{report_test::smartctl_fixture("ata-healthy.json"), 0},
         {report_test::smartctl_fixture_with("ata-healthy.json", {{"ata_197", 8}}), 0}});

    rig::TestDisk disk(16 * BLOCK);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    rig::Tmux tmux(COLS_, LINES_, sandbox.command({VARDO_CURSES_PATH, "--report", dir}),
                   {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", smartctl.path_env()});
    ASSERT_TRUE(start_read_test(tmux));
    ASSERT_TRUE(tmux.wait_for("Press any key", 60)) << tmux.capture();
    ASSERT_TRUE(tmux.wait_for("Report: ", 15)) << tmux.capture();
    std::smatch m;
    const std::string capture = tmux.capture();
    ASSERT_TRUE(std::regex_search(capture, m, std::regex("Report: (\\S+\\.json)"))) << capture;
    const json report = json::parse(read_file(m[1]));

    EXPECT_EQ(smartctl.calls(), 2);
    EXPECT_EQ(smartctl.last_args(), (std::vector<std::string>{"--json", "-a", "/dev/sdv"}));
    EXPECT_EQ(report["smart"]["available"], true);
    EXPECT_EQ(report["smart"]["rose"], json::parse(R"({"ata_197": [0, 8]})"));
    EXPECT_EQ(report["classes"]["error"], 0);
    EXPECT_EQ(report["verdict"], "failing");
    EXPECT_TRUE(leave_program(tmux));
}

// Once the run is over the screen says so everywhere: no time left still
// shown, no "Reading SMART" left over from a wait that has ended, and a disk
// without a model file named by its path alone, not "((null))".
TEST(CursesReport, TheEndOfARunLeavesNoEstimateNoWaitAndNoNullModel)
{
    RIG_REQUIRE(true);
    const struct {
        const char *name;
        bool stop;
        const char *eta;
        const char *outcome;
    } cases[] = {
        {"completed", false, "ETA           done", "Completed."},
        {"aborted", true, "ETA        stopped", "Aborted."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReportFolder folder;
        const std::string &dir = folder.dir;
        report_test::SmartctlStandIn smartctl({{report_test::smartctl_fixture("ata-healthy.json"), 0}});
        // 100 ms a block to stop, about 6 s; a few milliseconds to complete.
        const uint64_t blocks = 64;
        rig::FaultyDisk disk(blocks * BLOCK, {}, {{0, blocks - 1, c.stop ? 100u : 1u}});
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size(), std::nullopt);
        rig::Tmux tmux(COLS_, LINES_, sandbox.command({VARDO_CURSES_PATH, "--report", dir}),
                       {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", smartctl.path_env()});
        ASSERT_TRUE(start_read_test(tmux));
        if (c.stop) {
            ASSERT_TRUE(tmux.wait_for("LBA:", 60)) << tmux.capture();
            // The reading before the test is over once its blocks are drawn.
            EXPECT_TRUE(tmux.wait_gone("Reading SMART", 2)) << tmux.capture();
            tmux.send_keys({"C-c"});
        }
        ASSERT_TRUE(tmux.wait_for("Press any key", 60)) << tmux.capture();
        ASSERT_TRUE(tmux.wait_for("Report: ", 15)) << tmux.capture();
        const std::string capture = tmux.capture();
        EXPECT_NE(capture.find(c.outcome), std::string::npos) << capture;
        EXPECT_NE(capture.find(c.eta), std::string::npos) << capture;
        EXPECT_EQ(capture.find("Reading SMART"), std::string::npos) << capture;
        EXPECT_EQ(capture.find("(null)"), std::string::npos) << capture;
        EXPECT_TRUE(std::regex_search(capture, std::regex("Read test of drive *\\n[^\\n]* /dev/sdv *\\n"))) << capture;
        EXPECT_TRUE(leave_program(tmux));
    }
}

}  // namespace

// A block that does not answer is said on the test screen, and so is the
// stop that waits for it; a second Ctrl+C ends the program only once the
// report, with that block left in flight, is written whole.
TEST(CursesReport, ADoubleCtrlCDuringAHangLeavesTheReport)
{
    RIG_REQUIRE(true);
    const ReportFolder folder;
    constexpr uint64_t kHung = 40;
    rig::FaultyDisk disk(64 * BLOCK, {}, {{kHung, kHung, 20000}});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    rig::Tmux tmux(COLS_, LINES_, sandbox.command({VARDO_CURSES_PATH, "--report", folder.dir}),
                   {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
    ASSERT_TRUE(start_read_test(tmux));
    ASSERT_TRUE(tmux.wait_for("No answer for ", 14)) << tmux.capture();
    EXPECT_TRUE(tmux.wait_for("at block 40 (LBA 5120)", 2)) << tmux.capture();
    tmux.send_keys({"C-c"});
    ASSERT_TRUE(tmux.wait_for("Stopping: waiting for block 40 (LBA 5120)", 2)) << tmux.capture();
    tmux.send_keys({"C-c"});
    json report;
    ASSERT_TRUE([&] {
        for (int i = 0; i < 100; ++i) {
            std::vector<std::string> names;
            for (const auto &entry : fs::directory_iterator(folder.dir))
                names.push_back(entry.path().filename());
            const bool hidden = std::any_of(names.begin(), names.end(), [](const std::string &n) { return n[0] == '.'; });
            // The checkpoints of the running test come first, "running".
            for (const std::string &name : names)
                if (!hidden && name.ends_with(".json"))
                    report = json::parse(read_file(folder.dir + "/" + name), nullptr, false);
            if (report.is_object() && report["state"] != "running")
                return true;
            usleep(50000);
        }
        return false;
    }()) << tmux.capture();
    EXPECT_EQ(report["state"], "interrupted");
    EXPECT_EQ(report["blocks_done"], kHung);
    ASSERT_TRUE(report["left_in_flight"].is_object()) << report.dump();
    EXPECT_EQ(report["left_in_flight"]["block"], kHung);
    EXPECT_EQ(report_test::schema_problems(report.dump()), "");
}
