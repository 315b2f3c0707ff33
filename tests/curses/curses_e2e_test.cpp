// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses end to end: menus, boxes, the test screen of a read and a
// write test, interrupts, a stalled terminal.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "curses_e2e.h"

namespace {

using namespace curses_e2e;

TEST_F(Curses, DeviceMenuListsTheDisksUnderTheStatusLineAndEscapeExits)
{
    rig::TestDisk first(1 << 20), second(2 << 20);
    sandbox_.add_disk("sdv", first.device(), first.size());
    sandbox_.add_disk("sdw", second.device(), second.size(), std::nullopt);
    sandbox_.add_partitions_line("   8  1  512 sdv1");
    start();
    wait_for("Choose device");
    std::string screen = tmux_->capture();
    EXPECT_EQ(last_line(screen), "VARDO rev. 1.1");
    EXPECT_EQ(Screen(screen).lines[LINES_ - 1].substr(0, 15), U" VARDO rev. 1.1");
    // Index 0, the first entry, is the disk listed last; both are in view.
    // A disk without a model file has no model text.
    const size_t sdw_at = screen.find("sdw   2097152 bytes");
    const size_t sdv_at = screen.find("sdv  RIG TEST DISK 1048576 bytes");
    ASSERT_NE(sdw_at, std::string::npos) << screen;
    ASSERT_NE(sdv_at, std::string::npos) << screen;
    EXPECT_LT(sdw_at, sdv_at) << screen;
    // A partition is no disk.
    EXPECT_EQ(screen.find("sdv1"), std::string::npos) << screen;

    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
    expect_terminal_restored();
}

TEST_F(Curses, ActionMenuOffersTheFourActionsAndExitEnds)
{
    rig::TestDisk disk(1 << 20);
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    choose_first_disk();
    const char *entries[] = {"Exit", "Show SMART attributes", "Perform read test",
                             "Perform 'write zeros' test"};
    // The menu may show fewer entries than it has: walk down through them.
    for (int i = 0; i < 4; ++i) {
        wait_for(entries[i]);
        EXPECT_EQ(last_line(tmux_->capture()), "VARDO rev. 1.1");
        if (i < 3)
            keys({"Down"});
    }
    keys({"Up", "Up", "Up"});
    wait_for("Exit");
    keys({"Enter"});
    EXPECT_EQ(wait_exit(), 0);
    expect_terminal_restored();
}

TEST_F(Curses, EscapeInTheActionMenuEnds)
{
    rig::TestDisk disk(1 << 20);
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    choose_first_disk();
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
    expect_terminal_restored();
}

TEST_F(Curses, SmartBoxShowsWhatSmartctlPrints)
{
    struct Case {
        std::string output;
        std::string shown;
    };
    const Case cases[] = {
        {"ID# ATTRIBUTE_NAME FLAG VALUE\n  5 Reallocated_Sector_Ct 0x0033 100\n",
         "Reallocated_Sector_Ct"},
        {"", "Getting attrs failed"},
    };
    rig::TestDisk disk(1 << 20);
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        rig::FakeSmartctl smartctl(c.output);
        start(COLS_, LINES_, {smartctl.path_env()});
        choose_first_disk_and_action(1);
        wait_for("SMART Attributes");
        wait_for(c.shown);
        EXPECT_EQ(last_line(tmux_->capture()), "VARDO rev. 1.1");
        const std::vector<std::string> args = {"-s", "on", "-A", "/dev/sdv"};
        EXPECT_EQ(smartctl.recorded_args(), args);
        // The program's main thread runs at real-time priority; smartctl not.
        EXPECT_NE(smartctl.scheduling().find("SCHED_OTHER"), std::string::npos) << smartctl.scheduling();
        keys({"Enter"});
        wait_for("Choose device");
        tmux_->wait_gone("SMART Attributes", WAIT_S);
        EXPECT_EQ(last_line(tmux_->capture()), "VARDO rev. 1.1");
        keys({"Escape"});
        EXPECT_EQ(wait_exit(), 0);
        tmux_.reset();
    }
}

TEST_F(Curses, ReadTestOverAFaultyDiskMapsEveryBlock)
{
    // 64 blocks; blocks 10, 33 and 34 fail, block 20 takes 80 ms.
    rig::FaultyDisk disk(4 << 20, {{10, 10}, {33, 34}}, {{20, 20, 80}});
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    choose_first_disk_and_action(2);
    wait_for("Completed.", 60);
    wait_for("Press any key");
    const std::string capture = tmux_->capture();
    const TestScreen ts(capture);
    SCOPED_TRACE(capture);

    const char *labels[] = {"\u2591 <3ms", "\u2593 <10ms", "\u2588 <50ms", "\u2588 <150ms",
                            "\u2588 <500ms", "\u2588 >500ms", "x ERR"};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(ts.labels[i], labels[i]);
    // Every block is drawn and counted once.
    EXPECT_EQ(ts.glyphs, 64);
    EXPECT_EQ(ts.counted(), 64u);
    EXPECT_EQ(ts.counters[6], 3u);
    EXPECT_EQ(ts.failed, 3);
    // The slow block is in a class of 50 ms or more.
    EXPECT_GE(ts.counters[3] + ts.counters[4] + ts.counters[5], 1u);
    EXPECT_EQ(ts.cur_lba, "LBA:          8,192");
    EXPECT_EQ(ts.end_lba, "/ 8,192");
    EXPECT_EQ(without_blanks(ts.summary),
              without_blanks("Read test of drive /dev/sdv (RIG TEST DISK) Ctrl+C to abort "
                             "Completed. Press any key"));
    EXPECT_EQ(last_line(capture), "VARDO rev. 1.1");

    // The worker and the render thread have been joined.
    EXPECT_EQ(program_threads(), 1);
    keys({"q"});
    wait_for("Choose device");
    ASSERT_TRUE(tmux_->wait_gone("Press any key", WAIT_S));
    EXPECT_EQ(tmux_->capture().find("<150ms"), std::string::npos) << tmux_->capture();
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

// The end of a run shows its outcome at once: a runner that waited out its
// one-second slice would take a second. The margin is wide (the screen is
// polled); the figure is in bench/README.md.
TEST_F(Curses, ShortReadTestShowsItsOutcomeWellUnderASecond)
{
    rig::TestDisk disk(16 * rig::kBlock);
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    choose_first_disk();
    keys({"Down", "Down"});
    const auto t0 = std::chrono::steady_clock::now();
    keys({"Enter"});
    wait_for("Completed.", 10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 0.5);
    RecordProperty("choice_to_outcome_ms", static_cast<int>(seconds * 1000));
    keys({"q"});
    wait_for("Choose device");
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

// Block 0 holds the partition table: a disk whose block 0 cannot be read
// must not look healthy.
TEST_F(Curses, AFailingFirstBlockIsDrawnAndCounted)
{
    rig::FaultyDisk disk(8 * rig::kBlock, {{0, 0}}, {});
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    choose_first_disk_and_action(2);
    wait_for("Press any key", 30);
    const std::string capture = tmux_->capture();
    const TestScreen ts(capture);
    EXPECT_EQ(ts.counted(), 8u) << capture;
    EXPECT_EQ(ts.counters[6], 1u) << capture;
    ASSERT_EQ(ts.map.size(), 8u) << capture;
    EXPECT_EQ(ts.map[0], U'x') << capture;
    EXPECT_EQ(ts.failed, 1) << capture;
    keys({"Enter"});
    wait_for("Choose device");
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Curses, CtrlCAbortsASlowReadTestAndTheMenuComesBack)
{
    // 64 blocks of 100 ms each: the run takes 6.4 s unless interrupted.
    rig::FaultyDisk disk(4 << 20, {}, {{0, 63, 100}});
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    choose_first_disk_and_action(2);
    // The first batch drawn: the runner is waiting for the signals by then.
    wait_for("LBA:");
    EXPECT_EQ(program_threads(), 3);  // main, worker, render thread
    keys({"C-c"});
    wait_for("Aborted.");
    wait_for("Press any key");
    EXPECT_EQ(program_threads(), 1);
    const TestScreen ts(tmux_->capture());
    EXPECT_LT(ts.counted(), 64u) << tmux_->capture();
    EXPECT_EQ(ts.glyphs, static_cast<int>(ts.counted())) << tmux_->capture();
    EXPECT_EQ(ts.end_lba, "/ 8,192");
    EXPECT_NE(ts.cur_lba, "LBA:          8,192");
    EXPECT_EQ(tmux_->capture().find("Completed."), std::string::npos);

    keys({"Enter"});
    wait_for("Choose device");
    // The program was not killed: it still answers and ends normally.
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
    expect_terminal_restored();
}

TEST_F(Curses, SecondCtrlCEndsTheProgramWithTheTerminalRestored)
{
    rig::FaultyDisk disk(4 << 20, {}, {{0, 63, 150}});
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    choose_first_disk_and_action(2);
    wait_for("LBA:");
    keys({"C-c"});
    // The first one is taken while a 150 ms block is still in progress; the
    // second one comes while the runner waits for that block, or after.
    usleep(30000);
    keys({"C-c"});
    EXPECT_NE(wait_exit(), 0);
    expect_terminal_restored();
}

// Sectors read from a block device so far, as the kernel counts them.
uint64_t sectors_read(const std::string &device)
{
    const std::string name = device.substr(device.rfind('/') + 1);
    FILE *f = std::fopen(("/sys/block/" + name + "/stat").c_str(), "r");
    if (f == nullptr)
        return 0;
    unsigned long long ios = 0, merges = 0, sectors = 0;
    const int n = std::fscanf(f, "%llu %llu %llu", &ios, &merges, &sectors);
    std::fclose(f);
    return n == 3 ? sectors : 0;
}

// Ctrl+S stops the terminal's output: the render thread blocks in a screen
// update while the worker reads on. Once the output flows again the map and
// the counters go on, and the message area says how many blocks were lost.
TEST_F(Curses, StoppedTerminalOutputLosesGlyphsNotTheRun)
{
    const uint64_t blocks = 131072;  // 8 GiB of holes: fast to read
    rig::TestDisk disk(blocks * rig::kBlock);
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    choose_first_disk_and_action(2);
    wait_for("LBA:");
    keys({"C-s"});
    const uint64_t from = sectors_read(disk.device());
    // More than a ring's worth of blocks read while nothing can be drawn.
    const uint64_t enough = from + (100000 + 5000) * (rig::kBlock / 512);
    for (double waited = 0; sectors_read(disk.device()) < enough; waited += 0.05) {
        ASSERT_LT(waited, 90.0) << "the worker did not go on while the output was stopped";
        usleep(50000);
    }
    keys({"C-q"});
    wait_for("Completed.", 90);
    const std::string capture = tmux_->capture();
    const TestScreen ts(capture);
    const Screen screen(capture);
    const std::string log =
        screen.text(LINES_ - 3, 0, COLS_) + " " + screen.text(LINES_ - 2, 0, COLS_);
    // The last message tells the total.
    const std::string prefix = "Display fell behind: ";
    const size_t at = log.rfind(prefix);
    ASSERT_NE(at, std::string::npos) << capture;
    std::string digits;
    size_t i = at + prefix.size();
    for (; i < log.size() && (std::isdigit(static_cast<unsigned char>(log[i])) || log[i] == ',');
         ++i)
        if (log[i] != ',')
            digits += log[i];
    ASSERT_FALSE(digits.empty()) << capture;
    EXPECT_EQ(log.compare(i, 17, " blocks not drawn"), 0) << log;
    const uint64_t not_drawn = std::stoull(digits);
    EXPECT_GT(not_drawn, 0u);
    EXPECT_EQ(ts.counted() + not_drawn, blocks) << capture;
    EXPECT_EQ(ts.cur_lba, "LBA:     16,777,216") << capture;
    EXPECT_EQ(ts.end_lba, "/ 16,777,216") << capture;
    keys({"Enter"});
    wait_for("Choose device");
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Curses, WriteTestRunsOnlyAfterYes)
{
    rig::TestDisk disk(2 << 20);
    disk.fill_pattern(7);
    const std::string before = rig::checksum(disk.device(), disk.size());
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    const std::string question =
        "This will destroy all data on device sdv (RIG TEST DISK). Are you sure?";
    for (const char *decline : {"n", "Escape"}) {
        SCOPED_TRACE(decline);
        choose_first_disk_and_action(3);
        wait_for_box("Confirmation", question);
        keys({decline});
        wait_for("Choose device");
        ASSERT_TRUE(tmux_->wait_gone("Confirmation", WAIT_S));
        EXPECT_EQ(tmux_->capture().find("Write test of drive"), std::string::npos);
        EXPECT_EQ(rig::checksum(disk.device(), disk.size()), before);
    }

    choose_first_disk_and_action(3);
    wait_for("Confirmation");
    keys({"y"});
    wait_for("Completed.", 60);
    const TestScreen ts(tmux_->capture());
    EXPECT_EQ(ts.counted(), 32u) << tmux_->capture();
    EXPECT_EQ(ts.cur_lba, "LBA:          4,096");
    EXPECT_NE(without_blanks(ts.summary).find(without_blanks("Write test of drive /dev/sdv")),
              std::string::npos)
        << ts.summary;
    keys({"Enter"});
    wait_for("Choose device");
    EXPECT_TRUE(rig::all_zero(disk.device(), disk.size()));
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Curses, TooSmallTerminalGetsAMessageInsteadOfATest)
{
    rig::TestDisk disk(2 << 20);
    disk.fill_pattern(3);
    const std::string before = rig::checksum(disk.device(), disk.size());
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start(60, 20);
    const std::string message =
        "The terminal is too small for the test screen: it needs at least 61 columns and 21 "
        "lines.";
    choose_first_disk_and_action(2);
    wait_for_box("Error", message);
    keys({"Enter"});
    wait_for("Choose device");
    // Even a confirmed write test does not start.
    choose_first_disk_and_action(3);
    wait_for("Confirmation");
    keys({"y"});
    wait_for_box("Error", message);
    EXPECT_EQ(tmux_->capture().find("Write test of drive"), std::string::npos);
    keys({"Enter"});
    wait_for("Choose device");
    EXPECT_EQ(rig::checksum(disk.device(), disk.size()), before);
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Curses, StartUpMessageIsShownInABoxBeforeTheFirstMenu)
{
    rig::TestDisk disk(1 << 20);
    sandbox_.add_disk("sdv", disk.device(), disk.size(), "");
    start();
    wait_for_box("Internal message", "[ERROR] outrageous error at scanning model name");
    EXPECT_EQ(tmux_->capture().find("Choose device"), std::string::npos);
    keys({"Enter"});
    wait_for("Choose device");
    wait_for("sdv   1048576 bytes");
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Curses, WithoutRightsToTheDiskTheReadTestShowsTheError)
{
    rig::TestDisk disk(1 << 20);
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start(COLS_, LINES_, {}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    choose_first_disk_and_action(2);
    wait_for_box("Error", "Action init fail. Please check privileges, possibly switch to root.");
    // The library's message went to the test screen's message area.
    const Screen screen(tmux_->capture());
    EXPECT_EQ(screen.text(LINES_ - 3, 0, COLS_), "[FATAL] open /dev/sdv fail") << tmux_->capture();
    keys({"Enter"});
    wait_for("Choose device");
    EXPECT_TRUE(tmux_->wait_gone("[FATAL]", WAIT_S)) << tmux_->capture();
    // The render thread has been stopped and joined.
    EXPECT_EQ(program_threads(), 1);
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

// A disk another program holds exclusively cannot be written by root
// either: the box gives that reason, not the privileges, and nothing is
// written. (The mounted and the read-only disk: tests/fault.)
TEST_F(Curses, ADiskHeldExclusivelyGetsItsReasonInTheErrorBox)
{
    rig::TestDisk disk(1 << 20);
    disk.fill_pattern(3);
    const std::string before = rig::checksum(disk.device(), disk.size());
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    const int holder = open(disk.device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    start();
    choose_first_disk_and_action(3);
    wait_for("Confirmation");
    keys({"y"});
    // The library's own messages come first, a box each.
    for (std::string capture = wait_screen(
             [](const std::string &screen) {
                 return !box_text(screen, "Internal message").empty() || !box_text(screen, "Error").empty();
             },
             "a box");
         box_text(capture, "Error").empty();) {
        const std::string shown = box_text(capture, "Internal message");
        keys({"Enter"});
        // The next box, not the moment between two boxes.
        capture = wait_screen(
            [&](const std::string &screen) {
                const std::string next = box_text(screen, "Internal message");
                return !box_text(screen, "Error").empty() || (!next.empty() && next != shown);
            },
            "the next box");
    }
    wait_for_box("Error", "/dev/sdv not tested: cannot be opened for writing: it is held open exclusively by "
                          "another program (a second vardo run, a partitioning tool).");
    keys({"Enter"});
    wait_for("Choose device");
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
    close(holder);
    EXPECT_EQ(rig::checksum(disk.device(), disk.size()), before);
}

}  // namespace
