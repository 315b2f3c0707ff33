// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses end to end: what keys do where the data is at risk. The write
// test's confirmation is declined unless Yes is chosen on purpose, keys
// typed during a test or ahead of the confirmation are never taken as
// answers, and the outcome of a test waits for a key pressed after it.
#include <string>
#include <vector>

#include "curses_e2e.h"

namespace {

using namespace curses_e2e;

const char *const question =
    "This will destroy all data on device sdv (RIG TEST DISK). Are you sure?";

TEST_F(Curses, EnterOnTheConfirmationBoxDeclinesAndYesMustBeChosen)
{
    rig::TestDisk disk(2 << 20);
    disk.fill_pattern(5);
    const std::string before = rig::checksum(disk.device(), disk.size());
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    choose_first_disk_and_action(3);
    wait_for_box("Confirmation", question);
    keys({"Enter"});
    wait_for("Choose device");
    ASSERT_TRUE(tmux_->wait_gone("Confirmation", WAIT_S));
    EXPECT_EQ(tmux_->capture().find("Write test of drive"), std::string::npos);
    EXPECT_EQ(rig::checksum(disk.device(), disk.size()), before);

    // Moving to Yes and pressing Enter is a choice.
    choose_first_disk_and_action(3);
    wait_for_box("Confirmation", question);
    keys({"Left"});
    keys({"Enter"});
    wait_for("Completed.", 60);
    EXPECT_TRUE(rig::all_zero(disk.device(), disk.size()));
    keys({"Enter"});
    wait_for("Choose device");
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

// The keys of the report: typed while a read test ran, they closed its
// outcome, chose the write test and confirmed it.
TEST_F(Curses, KeysTypedDuringATestOrAheadOfTheConfirmationAnswerNothing)
{
    // 32 blocks of 60 ms: about 2 s of test.
    rig::FaultyDisk disk(2 << 20, {}, {{0, 31, 60}});
    disk.fill_pattern(9);
    const std::string before = rig::checksum(disk.device(), disk.size());
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    choose_first_disk_and_action(2);
    wait_for("LBA:");
    keys({"Enter", "Enter", "Down", "Down", "Down", "Enter", "Enter"});
    wait_for("Completed.", 30);
    expect_stays("Press any key", 1.5);
    EXPECT_EQ(tmux_->capture().find("Confirmation"), std::string::npos);
    EXPECT_EQ(rig::checksum(disk.device(), disk.size()), before);
    keys({"Enter"});
    wait_for("Choose device");

    // Typed in one go at the action menu: the last Enter would answer the box.
    choose_first_disk();
    keys({"Down", "Down", "Down", "Enter", "Enter"});
    wait_for_box("Confirmation", question);
    expect_stays("Confirmation", 1.5);
    EXPECT_EQ(tmux_->capture().find("Write test of drive"), std::string::npos);
    keys({"Escape"});
    wait_for("Choose device");
    EXPECT_EQ(rig::checksum(disk.device(), disk.size()), before);
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

// A key pressed while the test ran, or a resize of the terminal, is not the
// key that dismisses the outcome.
TEST_F(Curses, TheOutcomeWaitsForAKeyPressedAfterIt)
{
    struct Case {
        const char *what;
        bool resize;
    };
    const Case cases[] = {{"a key during the test", false}, {"a resize during the test", true}};
    rig::FaultyDisk disk(2 << 20, {}, {{0, 31, 60}});
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start();
        choose_first_disk_and_action(2);
        wait_for("LBA:");
        if (c.resize)
            tmux_->resize(COLS_ + 4, LINES_ + 2);
        else
            keys({"q"});
        wait_for("Completed.", 30);
        expect_stays("Press any key", 1.5);
        keys({"Enter"});
        wait_for("Choose device");
        keys({"Escape"});
        EXPECT_EQ(wait_exit(), 0);
        tmux_.reset();
    }
}

}  // namespace
