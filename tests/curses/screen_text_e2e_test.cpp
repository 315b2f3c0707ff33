// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses end to end: what the screen shows of texts it does not
// choose. A device's model is shown escaped and kept within its column,
// the SMART report escaped, and a box over the test screen leaves nothing
// behind once dismissed.
#include <string>
#include <vector>

#include "curses_e2e.h"

namespace {

using namespace curses_e2e;

// A carriage return and an erase-line sequence: printed raw, the rest of
// the model would overwrite what came before it on the same line.
const std::string hostile_model = "EVIL\r\x1b[2KOTHER DISK";
const std::string shown_model = "EVIL\\x0d\\x1b[2KOTHER DISK";

TEST_F(Curses, ControlCharactersOfDeviceTextsAreShownEscaped)
{
    rig::TestDisk disk(1 << 20);
    disk.fill_pattern(11);
    const std::string before = rig::checksum(disk.device(), disk.size());
    sandbox_.add_disk("sdv", disk.device(), disk.size(), hostile_model);
    rig::FakeSmartctl smartctl("  5 Reallocated\x1b[2J\x1b[31mRED\x1b[0m 0x0033\n");
    start(120, 34, {smartctl.path_env()});

    wait_for("Choose device");
    wait_for("sdv  " + shown_model + " 1048576 bytes");

    choose_first_disk_and_action(1);
    wait_for("SMART Attributes");
    wait_for("Reallocated\\x1b[2J\\x1b[31mRED\\x1b[0m 0x0033");
    keys({"Enter"});
    wait_for("Choose device");

    choose_first_disk_and_action(3);
    std::string capture = wait_screen(
        [](const std::string &c) {
            return box_text(c, "Confirmation", 120, 34) ==
                   without_blanks("This will destroy all data on device sdv (" + shown_model +
                                  "). Are you sure?");
        },
        "the question naming the model escaped");
    keys({"Escape"});
    wait_for("Choose device");
    EXPECT_EQ(rig::checksum(disk.device(), disk.size()), before);

    choose_first_disk_and_action(2);
    wait_for("Press any key");
    capture = tmux_->capture();
    const TestScreen ts(capture, 120, 34);
    EXPECT_NE(without_blanks(ts.summary).find(without_blanks("/dev/sdv (EVIL\\x0d\\x1b[2K")),
              std::string::npos)
        << capture;
    keys({"Enter"});
    wait_for("Choose device");
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

// The summary column is 20 wide and 10 high: a long model (escaped control
// characters take four columns each) must not push the outcome and the
// prompt into one row; in the device menu the capacity stays in view.
TEST_F(Curses, ALongModelStaysWithinItsColumn)
{
    const std::string model =
        "A VERY LONG MODEL TEXT, AS FIRMWARE MAY CHOOSE IT, OR AS ITS ESCAPED CONTROL "
        "CHARACTERS MAKE IT GROW ON THE SCREEN: MORE THAN THE SIX ROWS LEFT TO IT";
    ASSERT_GT(model.size(), 6u * 20u);
    rig::TestDisk disk(1 << 20);
    sandbox_.add_disk("sdv", disk.device(), disk.size(), model);
    start(80, 24);
    wait_for("Choose device");
    wait_for("1048576 bytes");
    const Screen menu(tmux_->capture(), 80, 24);
    EXPECT_EQ(menu.last_line(), "VARDO rev. 1.1");

    choose_first_disk_and_action(2);
    wait_for("Press any key");
    const std::string capture = tmux_->capture();
    const TestScreen ts(capture, 80, 24);
    const auto row_of = [&](const std::string &text) {
        for (size_t i = 0; i < ts.summary_rows.size(); ++i)
            if (ts.summary_rows[i] == text)
                return static_cast<int>(i);
        return -1;
    };
    EXPECT_EQ(ts.summary_rows[0], "Read test of drive") << capture;
    const int completed = row_of("Completed.");
    EXPECT_GT(completed, 0) << capture;
    EXPECT_EQ(row_of("Press any key"), completed + 1) << capture;
    EXPECT_EQ(row_of("Ctrl+C to abort"), completed - 1) << capture;
    keys({"Enter"});
    wait_for("Choose device");
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

// Without the right to real-time priority the worker's own priority cannot
// be set: its message comes in a box over the test screen of a write test.
TEST_F(Curses, ABoxOverTheTestScreenLeavesNothingBehind)
{
    rig::TestDisk disk(2 << 20);
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start(COLS_, LINES_, {},
          {"setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice", "--"});
    choose_first_disk_and_action(3);
    wait_for("Confirmation");
    keys({"y"});
    wait_for("Internal message");
    keys({"Enter"});
    wait_for("Press any key", 30);
    std::string capture = tmux_->capture();
    EXPECT_EQ(capture.find("Internal message"), std::string::npos) << capture;
    EXPECT_EQ(capture.find("pthread_setschedparam"), std::string::npos) << capture;
    const TestScreen ts(capture);
    EXPECT_EQ(ts.counted(), 32u) << capture;
    EXPECT_EQ(ts.glyphs, 32) << capture;
    EXPECT_EQ(last_line(capture), "VARDO rev. 1.1") << capture;
    keys({"Enter"});
    wait_for("Choose device");
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

}  // namespace
