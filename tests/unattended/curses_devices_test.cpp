// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses DEVICE...: the device menu lists the given block devices
// instead of the disks it finds itself, and a test runs on the one chosen;
// a DEVICE that is not a block device ends the program before the screen
// is taken.
#include <unistd.h>

#include "fault_support.h"

namespace {

class CursesDevices : public fault::FaultTest {};

TEST_F(CursesDevices, TheMenuListsOnlyTheGivenDeviceAndTestsIt)
{
    rig::TestDisk listed(1 << 20), given(2 << 20);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", listed.device(), listed.size());
    sandbox.add_disk("sdw", given.device(), given.size());
    std::vector<std::string> env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    env.insert(env.end(), program_env().begin(), program_env().end());
    rig::Tmux tmux(100, 30, sandbox.command({fault::curses_path(), "/dev/sdw"}), env);
    ASSERT_TRUE(tmux.wait_for("Choose device", 15)) << tmux.capture();
    const std::string menu = tmux.capture();
    EXPECT_NE(menu.find("2097152 bytes"), std::string::npos) << menu;
    EXPECT_EQ(menu.find("1048576 bytes"), std::string::npos) << "the sandbox's own disk is listed\n" << menu;
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("Choose action", 15)) << tmux.capture();
    tmux.send_keys({"Down", "Down", "Enter"});
    ASSERT_TRUE(tmux.wait_for("Completed.", 30)) << tmux.capture();
    // The summary box wraps its text; compared without blanks.
    std::string shown;
    for (char ch : tmux.capture())
        if (ch != ' ' && ch != '\n')
            shown += ch;
    EXPECT_NE(shown.find("Readtestofdrive/dev/sdw"), std::string::npos) << tmux.capture();
    tmux.send_keys({"q"});
    ASSERT_TRUE(tmux.wait_for("Choose device", 15)) << tmux.capture();
    tmux.send_keys({"Escape"});
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 300 && !(ended = tmux.exited(&status)); ++i)
        usleep(50000);
    ASSERT_TRUE(ended) << tmux.capture();
    EXPECT_EQ(status, 0);
}

TEST_F(CursesDevices, ACommandLineThatCannotRunEndsBeforeTheScreen)
{
    rig::TestDisk disk(1 << 20);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const struct {
        std::vector<std::string> args;
        int status;
        const char *out, *err;
    } cases[] = {
        {{"/dev/sdv", "/dev/nope"}, 1, "", "vardo-curses: /dev/nope: No such file or directory\n"},
        {{"/tmp"}, 1, "", "vardo-curses: /tmp: is a directory, not a block device\n"},
        {{"--bogus"}, 1, "", "vardo-curses: unknown option '--bogus'\nTry 'vardo-curses --help'"},
        {{"--help"}, 0, "Usage: vardo-curses [OPTION]... [DEVICE]...\n", ""},
        {{"--version"}, 0, "vardo-curses, VARDO rev. ", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv = {fault::curses_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // No terminal at all: the program must not need one to say this.
        const rig::Result r = rig::run(sandbox.command(argv), "", 20, program_env());
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out.find(c.out), 0u) << r.out;
        if (*c.err != '\0')
            EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
}

}  // namespace
