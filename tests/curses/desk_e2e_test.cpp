// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses with the options of a day-long test at a desk, on the rig's
// fault disks in tmux: the write test through the write cache at auto's
// depth with its read-back finds exactly the injected faults in both
// phases, the overview panel ends with the report's cells and the metrics
// with its verdict; a test killed with SIGKILL leaves its checkpoint, and
// --resume of it opens the test screen with the blocks done and ends with
// the report an uninterrupted run gives; a block that hangs is said on the
// screen within 12 s, and so is the stop that waits for it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "curses_e2e.h"

namespace {

using namespace curses_e2e;
using nlohmann::json;
namespace fs = std::filesystem;
using rig::kBlock;

constexpr uint64_t kBlocks = 64;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of its own for the reports, removed at the end.
struct ReportFolder {
    std::string dir = "/tmp/vardo-rig-reports-" + std::to_string(getpid()) + "-XXXXXX";
    ReportFolder() { EXPECT_NE(mkdtemp(dir.data()), nullptr); }
    ~ReportFolder()
    {
        std::error_code e;
        fs::remove_all(dir, e);
    }
    ReportFolder(const ReportFolder &) = delete;
    ReportFolder &operator=(const ReportFolder &) = delete;

    // The reports in the folder now (not a temporary file being written),
    // by path.
    std::map<std::string, json> reports() const
    {
        std::map<std::string, json> found;
        for (const auto &entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename();
            if (name[0] == '.' || entry.path().extension() != ".json")
                continue;
            json report = json::parse(read_file(entry.path()), nullptr, false);
            if (report.is_object())
                found[entry.path()] = std::move(report);
        }
        return found;
    }
};

// The screen's rows of a w x h test screen with the option lines: the map
// above three info lines; with the overview, the panel on the right half
// of the map's columns, its title on its first row.
struct DeskScreen {
    int cols, lines;
    bool overview;
    int map_rows() const { return lines - 8; }
    int info_row(int i) const { return 2 + map_rows() + i; }
    int panel_cols() const { return overview ? (cols - 21) / 2 : 0; }
    int map_cols() const { return cols - 21 - panel_cols(); }
    int panel_left() const { return map_cols() + 1; }
    int panel_width() const { return panel_cols() - 1; }
};

// The overview's character cells in order, read from a capture.
std::u32string overview_chars(const std::string &capture, const DeskScreen &d)
{
    const Screen screen(capture, d.cols, d.lines);
    std::u32string chars;
    for (int y = 3; y < 2 + d.map_rows(); ++y)
        chars += screen.lines[y].substr(d.panel_left(), d.panel_width());
    return chars;
}

// The glyph the map and the overview draw for a class of the report's cells.
char32_t glyph_of(const json &label)
{
    if (label.is_null())
        return U'\u00b7';
    const std::string l = label;
    if (l == "<3ms")
        return U'\u2591';
    if (l == "<10ms")
        return U'\u2593';
    if (l == "error" || l == "mismatch")
        return U'x';
    return U'\u2588';
}

// Map glyphs of the map's own columns.
int map_glyphs(const std::string &capture, const DeskScreen &d)
{
    const Screen screen(capture, d.cols, d.lines);
    int glyphs = 0;
    for (int y = 2; y < 2 + d.map_rows(); ++y)
        for (int x = 0; x < d.map_cols(); ++x)
            glyphs += screen.lines[y][x] != U' ';
    return glyphs;
}

uint64_t counted(const std::string &capture, const DeskScreen &d)
{
    const Screen screen(capture, d.cols, d.lines);
    uint64_t sum = 0;
    for (int i = 0; i < 7; ++i) {
        const std::string count = screen.text(4 + i, d.cols - 10, 10);
        if (!count.empty() && count.find_first_not_of("0123456789") == std::string::npos)
            sum += std::stoull(count);
    }
    return sum;
}

std::string report_named_on(const std::string &capture)
{
    std::smatch m;
    return std::regex_search(capture, m, std::regex("Report: (\\S+\\.json)")) ? m[1].str() : "";
}

// block -> "KIND PHASE errno" of each entry of the report's errors.
std::map<uint64_t, std::string> errors_of(const json &report)
{
    std::map<uint64_t, std::string> found;
    for (const json &e : report["errors"])
        found[e["offset"].get<uint64_t>() / kBlock] = e["kind"].get<std::string>() + " " +
                                                      e["phase"].get<std::string>() + " " +
                                                      std::to_string(e["errno"].get<int>());
    return found;
}

// What a cell is, by what does not depend on the machine's speed: not
// done, failed, slow (500 ms or more) or done in time.
std::vector<std::string> cell_kinds(const json &report)
{
    std::vector<std::string> kinds;
    for (const json &cell : report["cells"]) {
        const json &label = cell[1];
        kinds.push_back(label.is_null()                                       ? "not done"
                        : label == "error" || label == "mismatch"             ? "failed"
                        : label == ">500ms"                                   ? "slow"
                                                                              : "in time");
    }
    return kinds;
}

class Desk : public Curses {
protected:
    void start_with(const std::vector<std::string> &args, int cols = COLS_, int lines = LINES_)
    {
        std::vector<std::string> argv = {VARDO_CURSES_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        tmux_.emplace(cols, lines, sandbox_.command(argv), utf8_env);
    }
    // The program is the pane's own process (the sandbox execs it): its
    // pid, checked to be vardo-curses right before it is signalled.
    void kill_program()
    {
        const pid_t pid = tmux_->program_pid();
        ASSERT_GT(pid, 0);
        const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        ASSERT_NE(cmdline.find("vardo-curses"), std::string::npos) << cmdline;
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0, sig = 0;
        for (double waited = 0; waited < WAIT_S && !tmux_->exited(&status, &sig); waited += 0.05)
            usleep(50000);
        ASSERT_EQ(sig, SIGKILL);
        // Its worker ends once the disk has answered the block it waits
        // for, and the disk's lock goes with the last of its threads.
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (double waited = 0; waited < 30; waited += 0.1) {
            std::error_code e;
            auto it = fs::directory_iterator(tasks, e);
            if (e || std::distance(it, fs::directory_iterator()) <= 1)
                return;
            usleep(100000);
        }
        FAIL() << "the killed program's threads did not end";
    }
    void leave()
    {
        keys({"Enter"});
        wait_for("Choose device");
        keys({"Escape"});
        EXPECT_EQ(wait_exit(), 0);
    }
};

TEST_F(Desk, TheDeskWriteTestFindsExactlyTheInjectedFaultsInBothPhasesAndTheOverviewEndsAsTheReport)
{
    RIG_REQUIRE(true);
    rig::ReadBackFaults faults;
    faults.unreadable = {{20, 21}};
    faults.corrupt = {{30, 30, 100}};
    rig::FaultyDisk disk(kBlocks * kBlock, {{9, 9}}, {}, faults);
    disk.fill_pattern(5);
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    const ReportFolder folder, metrics;
    const DeskScreen d{120, 40, true};
    start_with({"--queue-depth", "auto", "--write-cache", "--verify", "--overview", "--report", folder.dir,
                "--metrics", metrics.dir, "/dev/sdv"},
               d.cols, d.lines);
    choose_first_disk_and_action(3);
    wait_for("Confirmation");
    keys({"y"});
    wait_for("Completed.", 60);
    wait_for("Report: ");
    const std::string capture = tmux_->capture();
    SCOPED_TRACE(capture);
    const std::string path = report_named_on(capture);
    ASSERT_FALSE(path.empty());
    const json report = json::parse(read_file(path));

    const std::map<uint64_t, std::string> expected = {{9, "io write 5"},
                                                      {20, "io read_back 5"},
                                                      {21, "io read_back 5"},
                                                      {30, "mismatch read_back 0"}};
    EXPECT_EQ(errors_of(report), expected) << report["errors"].dump();
    EXPECT_EQ(report["blocks_done"], kBlocks);
    EXPECT_EQ(report["verify"]["blocks_done"], kBlocks);
    EXPECT_EQ(report["io"]["write_cache"], true) << report["io"];
    EXPECT_EQ(report["io"]["queue_depth_auto"], true) << report["io"];
    EXPECT_EQ(report["verdict"], "failing");
    const std::string prom = read_file(metrics.dir + "/vardo.prom");
    EXPECT_TRUE(std::regex_search(prom, std::regex("\nvardo_test_verdict\\{[^}]*verdict=\"failing\"[^}]*\\} 1\n")))
        << prom;

    // The info lines: the read-back's own line at its end, the depth and
    // the engine in use.
    const Screen screen(capture, d.cols, d.lines);
    const std::string progress = screen.text(d.info_row(0), 0, d.cols - 21);
    EXPECT_TRUE(std::regex_search(progress, std::regex("^verify +100\\.0% +[0-9.]+ MB/s  done in 0:00:\\d\\d  4 errors$")))
        << progress;
    const std::string queue = screen.text(d.info_row(1), 0, d.cols - 21);
    EXPECT_TRUE(std::regex_search(queue, std::regex("^QD \\d+ \\(auto\\) (io_uring|threads), write cache$"))) << queue;

    // The overview: one cell a character, each the glyph of the report's cell.
    EXPECT_EQ(screen.text(2, d.panel_left(), d.panel_width()), "Whole range, 1 block a cell");
    const std::u32string chars = overview_chars(capture, d);
    ASSERT_EQ(report["cells"].size(), kBlocks);
    for (uint64_t c = 0; c < kBlocks; ++c)
        EXPECT_EQ(static_cast<uint32_t>(chars[c]), static_cast<uint32_t>(glyph_of(report["cells"][c][1])))
            << "cell " << c << ": " << report["cells"][c].dump();
    EXPECT_EQ(chars.find_first_not_of(U' ', kBlocks), std::u32string::npos) << "nothing after the last cell";
    leave();
}

TEST_F(Desk, TheRandomPatternIsWrittenAndItsReadBackFindsTheBlockThatDoesNotHoldIt)
{
    RIG_REQUIRE(true);
    rig::ReadBackFaults faults;
    faults.corrupt = {{10, 10, 7}};
    rig::FaultyDisk disk(32 * kBlock, {}, {}, faults);
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    const ReportFolder folder;
    start_with({"--pattern", "random", "--verify", "--report", folder.dir});
    choose_first_disk_and_action(3);
    wait_for("Confirmation");
    keys({"y"});
    wait_for("Completed.", 60);
    wait_for("Report: ");
    const std::string path = report_named_on(tmux_->capture());
    ASSERT_FALSE(path.empty()) << tmux_->capture();
    const json report = json::parse(read_file(path));
    EXPECT_EQ(report["pattern"], "random");
    EXPECT_TRUE(report["pattern_seed"].is_string()) << report["pattern_seed"];
    const std::map<uint64_t, std::string> expected = {{10, "mismatch read_back 0"}};
    EXPECT_EQ(errors_of(report), expected) << report["errors"].dump();
    EXPECT_EQ(report["verify"]["blocks_done"], 32);
    EXPECT_FALSE(rig::all_zero(disk.backing_file(), disk.size()));
    leave();
}

// The read test's options reach its record: the failing blocks read
// again sector by sector, and the stop at the N-th failing block.
TEST_F(Desk, TheReadTestsNarrowingAndErrorLimitAreThoseOfItsReport)
{
    RIG_REQUIRE(true);
    const struct {
        std::vector<std::string> options;
        uint64_t blocks_done;
        std::map<uint64_t, std::string> errors;
        json narrowing_sectors;  // null: no narrowing
        bool stopped;
    } cases[] = {
        {{"--narrow", "all"}, kBlocks, {{5, "io read 5"}, {20, "io read 5"}, {40, "io read 5"}}, 3 * 128, false},
        {{"--max-errors", "2"}, 21, {{5, "io read 5"}, {20, "io read 5"}}, nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[0]);
        rig::FaultyDisk disk(kBlocks * kBlock, {{5, 5}, {20, 20}, {40, 40}}, {});
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        const ReportFolder folder;
        std::vector<std::string> argv = {VARDO_CURSES_PATH, "--report", folder.dir};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        tmux_.emplace(COLS_, LINES_, sandbox.command(argv), utf8_env);
        choose_first_disk_and_action(2);
        wait_for("Completed.", 60);
        wait_for("Report: ");
        const std::string path = report_named_on(tmux_->capture());
        ASSERT_FALSE(path.empty()) << tmux_->capture();
        const json report = json::parse(read_file(path));
        EXPECT_EQ(report["blocks_done"], c.blocks_done);
        EXPECT_EQ(errors_of(report), c.errors) << report["errors"].dump();
        if (c.narrowing_sectors.is_null()) {
            EXPECT_TRUE(report["narrowing"].is_null()) << report["narrowing"];
        } else {
            EXPECT_EQ(report["narrowing"]["failing_sectors"], c.narrowing_sectors) << report["narrowing"];
        }
        EXPECT_EQ(report["stop_reason"].is_string(), c.stopped) << report["stop_reason"];
        leave();
    }
}

// A report that cannot be taken up is refused before the screen is taken.
TEST(DeskResume, AReportThatCannotBeResumedEndsTheProgramWithItsReason)
{
    RIG_REQUIRE(false);
    const ReportFolder folder;
    const std::string missing = folder.dir + "/missing.json";
    const std::string garbage = folder.dir + "/garbage.json";
    std::ofstream(garbage) << "{\"test\": \"read\"";
    for (const std::string &path : {missing, garbage}) {
        SCOPED_TRACE(path);
        const rig::Result r = rig::run({VARDO_CURSES_PATH, "--resume", path}, "", 30, {"TERM=dumb"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("vardo-curses: --resume " + path, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(Desk, AKilledTestLeavesACheckpointAndItsResumeEndsWithTheReportOfAnUninterruptedRun)
{
    RIG_REQUIRE(true);
    // Blocks 8 to 31 take 500 ms each: the test is killed among them.
    rig::FaultyDisk disk(kBlocks * kBlock, {{3, 3}, {40, 40}}, {{8, 31, 500}});
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    const ReportFolder folder;
    start_with({"--report", folder.dir});
    choose_first_disk_and_action(2);
    wait_for("Read test of drive");

    // The checkpoint of the running test, once it is among the slow blocks.
    std::string checkpoint;
    for (double waited = 0; waited < 25 && checkpoint.empty(); waited += 0.1) {
        for (const auto &[path, report] : folder.reports())
            if (report["state"] == "running" && report["blocks_done"].get<uint64_t>() >= 10)
                checkpoint = path;
        usleep(100000);
    }
    ASSERT_FALSE(checkpoint.empty()) << tmux_->capture();
    kill_program();

    const uint64_t kept_done = json::parse(read_file(checkpoint))["blocks_done"];
    EXPECT_EQ(json::parse(read_file(checkpoint))["state"], "running");
    ASSERT_GE(kept_done, 10u);
    ASSERT_LT(kept_done, 32u);

    // The screen opens at once on the test, the kept blocks on the map and
    // in the counters before the next slow block is done.
    const DeskScreen d{COLS_, LINES_, false};
    start_with({"--report", folder.dir, "--resume", checkpoint});
    wait_for("Read test of drive");
    const std::string opened = wait_screen(
        [&](const std::string &c) { return map_glyphs(c, d) >= static_cast<int>(kept_done); }, "the kept blocks");
    EXPECT_GE(counted(opened, d), kept_done) << opened;
    EXPECT_LE(counted(opened, d), kept_done + 2) << opened;
    wait_for("Completed.", 60);
    wait_for("Report: ");
    const std::string capture = tmux_->capture();
    const std::string path = report_named_on(capture);
    ASSERT_FALSE(path.empty()) << capture;
    const json resumed = json::parse(read_file(path));
    leave();

    const ReportFolder whole_folder;
    const rig::Result r =
        rig::run(sandbox_.command({VARDO_CLI_PATH, "--read", "--no-smart", "--narrow", "none", "--report",
                                   whole_folder.dir, "/dev/sdv"}),
                 "", 60);
    ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
    ASSERT_EQ(whole_folder.reports().size(), 1u);
    const json whole = whole_folder.reports().begin()->second;

    EXPECT_EQ(resumed["state"], "finished");
    EXPECT_EQ(resumed["runs"].size(), 2u);
    EXPECT_EQ(resumed["runs"][0]["blocks"], kept_done);
    for (const char *key : {"blocks_total", "blocks_done", "verdict", "range", "cell_blocks"})
        EXPECT_EQ(resumed[key], whole[key]) << key;
    EXPECT_EQ(errors_of(resumed), errors_of(whole));
    for (const char *c : {">500ms", "error"})
        EXPECT_EQ(resumed["classes"][c], whole["classes"][c]) << c;
    EXPECT_EQ(cell_kinds(resumed), cell_kinds(whole));
}

TEST_F(Desk, AHungBlockIsSaidWithinTwelveSecondsAndSoIsTheStopThatWaitsForIt)
{
    RIG_REQUIRE(true);
    rig::FaultyDisk disk(kBlocks * kBlock, {}, {{20, 20, 20000}});
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    const ReportFolder folder;
    const DeskScreen d{COLS_, LINES_, false};
    start_with({"--queue-depth", "1", "--report", folder.dir});
    choose_first_disk_and_action(2);
    wait_for("Read test of drive");
    // Block 20 is asked for within the first second.
    wait_for("No answer for ", 12);
    const std::string hung = tmux_->capture();
    const Screen screen(hung, d.cols, d.lines);
    EXPECT_TRUE(std::regex_search(screen.text(d.info_row(2), 0, d.cols - 21),
                                  std::regex("^No answer for 1\\d s at block 20 \\(LBA 2560\\)$")))
        << hung;
    EXPECT_TRUE(std::regex_search(screen.text(d.info_row(0), 0, d.cols - 21), std::regex("^read +31\\.[23]% ")))
        << hung;
    EXPECT_EQ(screen.text(d.info_row(1), 0, d.cols - 21), "QD 1 sync");
    keys({"C-c"});
    wait_for("Stopping: waiting for block 20 (LBA 2560) for ", 3);
    wait_for("Aborted.", 20);
    leave();
}

}  // namespace
