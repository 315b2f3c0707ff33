// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses end to end in the terminals users have: resized, in a locale
// that is not UTF-8, with its output redirected, stopped with Ctrl+Z and
// continued, ended by a signal at any prompt.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "curses_e2e.h"

namespace {

using namespace curses_e2e;

const char *const legend[] = {"\u2591 <3ms", "\u2593 <10ms", "\u2588 <50ms", "\u2588 <150ms",
                              "\u2588 <500ms", "\u2588 >500ms", "x ERR"};

// The test screen of a cols x lines terminal: the legend in its place and
// the status line on the last line.
bool surface_screen_laid_out(const std::string &capture, int cols, int lines)
{
    const TestScreen ts(capture, cols, lines);
    for (int i = 0; i < 7; ++i)
        if (ts.labels[i] != legend[i])
            return false;
    return Screen(capture, cols, lines).last_line() == "VARDO rev. 1.1";
}

TEST_F(Curses, AResizeRedrawsTheStatusLineAndTheTestScreenForTheNewSize)
{
    // 64 blocks of 40 ms: about 2.6 s of test.
    rig::FaultyDisk disk(4 << 20, {}, {{0, 63, 40}});
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start();
    wait_for("Choose device");
    tmux_->resize(90, 26);
    wait_screen(
        [](const std::string &c) {
            return Screen(c, 90, 26).last_line() == "VARDO rev. 1.1" &&
                   c.find("Choose device") != std::string::npos;
        },
        "the status line on the last line of 90 x 26 under the menu");

    // A test started after the resize has the new size; a resize during the
    // test lays it out again.
    choose_first_disk_and_action(2);
    wait_screen([](const std::string &c) { return surface_screen_laid_out(c, 90, 26); },
                "the test screen of 90 x 26");
    tmux_->resize(110, 32);
    wait_screen([](const std::string &c) { return surface_screen_laid_out(c, 110, 32); },
                "the test screen of 110 x 32");
    wait_for("Press any key", 30);
    std::string capture = tmux_->capture();
    TestScreen ts(capture, 110, 32);
    EXPECT_EQ(ts.counted(), 64u) << capture;
    EXPECT_EQ(ts.glyphs, 64) << capture;
    EXPECT_EQ(ts.cur_lba, "LBA:          8,192") << capture;
    EXPECT_EQ(ts.end_lba, "/ 8,192") << capture;

    // Too small: said so, and nothing of the test screen is left about.
    tmux_->resize(60, 20);
    capture = wait_screen(
        [](const std::string &c) {
            return without_blanks(c).find(without_blanks(
                       "The terminal is too small for the test screen: it needs at least 61 "
                       "columns and 21 lines.")) != std::string::npos;
        },
        "the too-small message");
    EXPECT_EQ(capture.find("<150ms"), std::string::npos) << capture;
    EXPECT_EQ(capture.find("LBA:"), std::string::npos) << capture;
    EXPECT_EQ(Screen(capture, 60, 20).last_line(), "VARDO rev. 1.1") << capture;

    // Large enough again: the whole test screen is back.
    tmux_->resize(COLS_, LINES_);
    capture = wait_screen(
        [](const std::string &c) {
            return surface_screen_laid_out(c, COLS_, LINES_) &&
                   c.find("Press any key") != std::string::npos;
        },
        "the test screen of 100 x 30");
    ts = TestScreen(capture);
    EXPECT_EQ(ts.counted(), 64u) << capture;
    EXPECT_EQ(ts.glyphs, 64) << capture;
    keys({"Enter"});
    wait_for("Choose device");
    EXPECT_EQ(last_line(tmux_->capture()), "VARDO rev. 1.1");
    keys({"Escape"});
    EXPECT_EQ(wait_exit(), 0);
}

// The map's classes need glyphs the locale can show: C.UTF-8 when the
// environment's locale cannot, plain ASCII when no UTF-8 locale is there.
TEST_F(Curses, WithoutAUtf8LocaleTheMapStillShowsEveryClass)
{
    struct Case {
        const char *what;
        std::vector<std::string> prefix;
        std::vector<std::string> labels;
        const char *said;
    };
    const std::vector<std::string> c_env = {"env", "LANG=C", "LC_ALL=C"};
    std::vector<std::string> no_locales = {
        "/bin/sh", "-c", "mount -t tmpfs vardo-rig-nolocale /usr/lib/locale && exec \"$@\"", "sh"};
    no_locales.insert(no_locales.end(), c_env.begin(), c_env.end());
    const Case cases[] = {
        {"LANG=C", c_env, {legend, legend + 7}, "The locale is not UTF-8; the screen uses C.UTF-8."},
        {"LANG=C, no UTF-8 locale installed",
         no_locales,
         {". <3ms", "o <10ms", "# <50ms", "# <150ms", "# <500ms", "# >500ms", "x ERR"},
         "The locale is not UTF-8 and C.UTF-8 is not installed; the map uses ASCII glyphs."},
    };
    rig::FaultyDisk disk(2 << 20, {{5, 5}}, {});
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start(COLS_, LINES_, {}, c.prefix);
        choose_first_disk_and_action(2);
        wait_for("Press any key", 30);
        const std::string capture = tmux_->capture();
        const TestScreen ts(capture);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(ts.labels[i], c.labels[i]) << capture;
        EXPECT_EQ(ts.counted(), 32u) << capture;
        EXPECT_EQ(ts.glyphs, 32) << capture;
        EXPECT_EQ(ts.failed, 1) << capture;
        const Screen screen(capture);
        EXPECT_EQ(screen.text(LINES_ - 3, 0, COLS_) + " " + screen.text(LINES_ - 2, 0, COLS_),
                  std::string(c.said) + " ")
            << capture;
        // Said once: not again on the next test screen.
        keys({"Enter"});
        choose_first_disk_and_action(2);
        wait_for("Press any key", 30);
        EXPECT_EQ(tmux_->capture().find(c.said), std::string::npos) << tmux_->capture();
        keys({"Enter"});
        wait_for("Choose device");
        keys({"Escape"});
        EXPECT_EQ(wait_exit(), 0);
        tmux_.reset();
    }
}

// Every way out restores the terminal and clears the screen; a signal
// still ends the program as that signal.
TEST_F(Curses, EveryWayOutRestoresTheTerminalAndClearsTheScreen)
{
    enum Where { DEVICE_MENU, ACTION_MENU, CONFIRMATION, OUTCOME };
    struct Case {
        const char *what;
        Where where;
        const char *key;  // sent through the terminal, or else
        int sig;          // sent to the program
        int status;       // the shell's $? for the program
    };
    const Case cases[] = {
        {"Ctrl+\\ in the device menu", DEVICE_MENU, "C-\\", 0, 128 + SIGQUIT},
        {"Ctrl+C in the device menu", DEVICE_MENU, "C-c", 0, 128 + SIGINT},
        {"SIGHUP in the device menu", DEVICE_MENU, nullptr, SIGHUP, 128 + SIGHUP},
        {"SIGTERM in the action menu", ACTION_MENU, nullptr, SIGTERM, 128 + SIGTERM},
        {"Ctrl+C in the Confirmation box", CONFIRMATION, "C-c", 0, 128 + SIGINT},
        {"Ctrl+\\ at Press any key", OUTCOME, "C-\\", 0, 128 + SIGQUIT},
        {"SIGTERM at Press any key", OUTCOME, nullptr, SIGTERM, 128 + SIGTERM},
    };
    rig::TestDisk disk(1 << 20);
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start();
        switch (c.where) {
        case DEVICE_MENU:
            wait_for("Choose device");
            break;
        case ACTION_MENU:
            choose_first_disk();
            break;
        case CONFIRMATION:
            choose_first_disk_and_action(3);
            wait_for("Confirmation");
            break;
        case OUTCOME:
            choose_first_disk_and_action(2);
            wait_for("Press any key");
            break;
        }
        if (c.key != nullptr) {
            keys({c.key});
        } else {
            const pid_t pid = program_child();
            ASSERT_GT(pid, 0);
            kill(pid, c.sig);
        }
        EXPECT_EQ(wait_exit(), c.status);
        expect_terminal_restored();
        tmux_.reset();
    }
}

// Standard output elsewhere than the terminal: the screen is drawn on the
// terminal, nothing of it goes into the output, and the terminal is
// restored at the end.
TEST_F(Curses, WithStandardOutputRedirectedTheTerminalIsUsedAndRestored)
{
    const std::string out = sandbox_.dir() + "/out";
    const std::string redirects[] = {"> " + out, "| cat", "> " + out + " 2>/dev/null"};
    rig::TestDisk disk(1 << 20);
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    for (const std::string &redirect : redirects) {
        SCOPED_TRACE(redirect);
        start(COLS_, LINES_, {}, {}, redirect);
        wait_for("Choose device");
        wait_screen([](const std::string &c) { return last_line(c) == "VARDO rev. 1.1"; },
                    "the status line");
        keys({"Escape"});
        EXPECT_EQ(wait_exit(), 0);
        expect_terminal_restored();
        struct stat st {};
        if (stat(out.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_size, 0) << "the screen went into " << out;
            unlink(out.c_str());
        }
        tmux_.reset();
    }
}

// Ctrl+Z gives the terminal back to the shell; fg brings the screen back,
// in a menu and during a test.
TEST_F(Curses, CtrlZReleasesTheScreenAndFgRedrawsIt)
{
    rig::FaultyDisk disk(4 << 20, {}, {{0, 63, 40}});
    sandbox_.add_disk("sdv", disk.device(), disk.size());
    start_shell();
    run_in_shell();
    wait_for("Choose device");

    const auto released = [](const std::string &c) {
        return c.find("Stopped") != std::string::npos &&
               c.find("VARDO rev.") == std::string::npos &&
               c.find("Choose device") == std::string::npos && c.find("LBA:") == std::string::npos;
    };
    keys({"C-z"});
    wait_screen(released, "the shell's screen after Ctrl+Z in the menu");
    keys({"-l", "fg"});
    keys({"Enter"});
    wait_screen(
        [](const std::string &c) {
            return c.find("Choose device") != std::string::npos &&
                   last_line(c) == "VARDO rev. 1.1";
        },
        "the device menu after fg");

    choose_first_disk_and_action(2);
    wait_for("LBA:");
    keys({"C-z"});
    tmux_->wait_for("Stopped", WAIT_S);
    wait_screen(released, "the shell's screen after Ctrl+Z during the test");
    keys({"-l", "fg"});
    keys({"Enter"});
    wait_screen([](const std::string &c) { return surface_screen_laid_out(c, COLS_, LINES_); },
                "the test screen after fg");
    wait_for("Press any key", 30);
    const std::string capture = tmux_->capture();
    const TestScreen ts(capture);
    EXPECT_EQ(ts.counted(), 64u) << capture;
    EXPECT_EQ(ts.glyphs, 64) << capture;
    keys({"Enter"});
    wait_for("Choose device");
    keys({"Escape"});
    wait_for("rig$ ");
    keys({"-l", "echo \"status=$?\""});
    keys({"Enter"});
    wait_for("status=0");
}

}  // namespace
