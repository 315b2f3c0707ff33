// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses end to end: the program runs in a tmux pane inside the rig's
// sandbox, over loop-device test disks; keys go in with send-keys and the
// screen comes back with capture-pane. Every wait polls the screen.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "rig.h"

namespace curses_e2e {

constexpr int COLS_ = 100;
constexpr int LINES_ = 30;
constexpr double WAIT_S = 15;

const std::vector<std::string> utf8_env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};

// The shell command that reports, once the program has ended, its exit
// status and the terminal modes it left behind.
inline std::string report_status_and_modes(const std::string &status)
{
    return "printf 'exit=%s modes:' \"" + status +
           "\"; "
           "stty -a | tr ' ;' '\\n\\n' | grep -xE -- '-?(icanon|echo|icrnl|opost)' | tr '\\n' ' '; "
           "echo";
}

// The program under a shell that reports its exit status and the terminal
// modes it left behind. The shell catches the termination signals only so
// that it outlives the program; the program itself starts with their
// default actions. `redirect` is appended to the program's command line.
inline std::vector<std::string> program_command(const rig::Sandbox &sandbox,
                                                const std::vector<std::string> &prefix = {},
                                                const std::string &redirect = "")
{
    const std::string script = "trap : INT TERM QUIT HUP; \"$@\" " + redirect + "; st=$?; " +
                               report_status_and_modes("$st") + "; exit $st";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(VARDO_CURSES_PATH);
    return sandbox.command(argv);
}

inline std::u32string decode_utf8(const std::string &s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += 1 + extra;
    }
    return out;
}

inline std::string encode_utf8(const std::u32string &s)
{
    std::string out;
    for (char32_t cp : s) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// The captured screen, one line of code points per terminal line; every
// glyph the program draws takes one column.
struct Screen {
    std::vector<std::u32string> lines;
    int cols, rows;

    explicit Screen(const std::string &capture, int cols_ = COLS_, int lines_ = LINES_)
        : cols(cols_), rows(lines_)
    {
        size_t start = 0;
        for (;;) {
            const size_t end = capture.find('\n', start);
            if (end == std::string::npos) {
                lines.push_back(decode_utf8(capture.substr(start)));
                break;
            }
            lines.push_back(decode_utf8(capture.substr(start, end - start)));
            start = end + 1;
        }
        lines.resize(rows);
        for (auto &line : lines)
            line.resize(cols, U' ');
    }

    // Columns [left, left + width) of line y, blanks trimmed at both ends.
    std::string text(int y, int left, int width) const
    {
        std::u32string part = lines[y].substr(left, width);
        const size_t first = part.find_first_not_of(U' ');
        if (first == std::u32string::npos)
            return "";
        part = part.substr(first, part.find_last_not_of(U' ') - first + 1);
        return encode_utf8(part);
    }
    std::string last_line() const { return text(rows - 1, 0, cols); }
};

// The text without blanks, so that a message compares equal however a box
// wraps it.
inline std::string without_blanks(const std::string &text)
{
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n')
            out += c;
    return out;
}

// The test screen read back from a capture of a terminal of the given size.
struct TestScreen {
    uint64_t counters[7] = {};
    std::string labels[7];
    std::u32string map;  // the map's cells in order, trailing blanks dropped
    int glyphs = 0;      // blocks drawn on the map
    int failed = 0;      // error glyphs on the map
    std::string cur_lba, end_lba;
    std::string summary;
    std::vector<std::string> summary_rows;

    explicit TestScreen(const std::string &capture, int cols = COLS_, int lines = LINES_)
    {
        const Screen screen(capture, cols, lines);
        for (int i = 0; i < 7; ++i) {
            labels[i] = screen.text(4 + i, cols - 20, 10);
            const std::string count = screen.text(4 + i, cols - 10, 10);
            counters[i] = count.empty() || count.find_first_not_of("0123456789") != std::string::npos
                              ? UINT64_MAX
                              : std::stoull(count);
        }
        for (int y = 2; y <= lines - 4; ++y)
            for (int x = 0; x < cols - 21; ++x) {
                const char32_t cp = screen.lines[y][x];
                map += cp;
                glyphs += cp != U' ';
                failed += cp == U'x';
            }
        while (!map.empty() && map.back() == U' ')
            map.pop_back();
        cur_lba = screen.text(1, cols - 61, 20);
        end_lba = screen.text(1, cols - 41, 20);
        for (int y = 11; y <= 20; ++y) {
            summary_rows.push_back(screen.text(y, cols - 20, 20));
            summary += summary_rows.back() + "\n";
        }
    }

    uint64_t counted() const
    {
        uint64_t sum = 0;
        for (uint64_t n : counters)
            sum += n;
        return sum;
    }
};

// The text inside the box titled `title` (down to its buttons), without
// blanks; "" when there is no such box.
inline std::string box_text(const std::string &capture, const std::string &title,
                            int cols = COLS_, int lines = LINES_)
{
    const Screen screen(capture, cols, lines);
    const std::u32string title32 = decode_utf8(title);
    for (int y = 0; y < lines; ++y) {
        const std::u32string &line = screen.lines[y];
        const size_t at = line.find(title32);
        if (at == std::u32string::npos)
            continue;
        const size_t left = line.rfind(U'\u250c', at);   // top left corner
        const size_t right = line.find(U'\u2510', at);   // top right corner
        if (left == std::u32string::npos || right == std::u32string::npos)
            continue;
        std::string text;
        for (int row = y + 1; row < lines; ++row) {
            const char32_t edge = screen.lines[row][left];
            if (edge != U'\u2502')  // a separator or the bottom: the text has ended
                break;
            const int width = static_cast<int>(right - left) - 1;
            text += screen.text(row, static_cast<int>(left) + 1, width) + " ";
        }
        return without_blanks(text);
    }
    return "";
}

inline std::string last_line(const std::string &capture)
{
    return Screen(capture).last_line();
}

// One program in one tmux pane over the sandbox's disks.
class Curses : public ::testing::Test {
 protected:
    void SetUp() override { RIG_REQUIRE(true); }

    // `prefix` goes before the program on its command line (setpriv, env
    // VAR=value...), `redirect` after it (> file).
    void start(int cols = COLS_, int lines = LINES_, const std::vector<std::string> &env = {},
               const std::vector<std::string> &prefix = {}, const std::string &redirect = "")
    {
        std::vector<std::string> all_env = utf8_env;
        all_env.insert(all_env.end(), env.begin(), env.end());
        tmux_.emplace(cols, lines, program_command(sandbox_, prefix, redirect), all_env);
    }

    // An interactive shell with job control in the pane, inside the
    // sandbox, its prompt "rig$ "; the program is started from it by
    // run_in_shell().
    void start_shell(int cols = COLS_, int lines = LINES_)
    {
        tmux_.emplace(cols, lines,
                      sandbox_.command({"/bin/bash", "--norc", "--noprofile", "-i"}),
                      std::vector<std::string>(utf8_env.begin(), utf8_env.end()));
        keys({"-l", "PS1='rig$ '"});
        keys({"Enter"});
        wait_for("rig$ ");
    }
    void run_in_shell()
    {
        keys({"-l", std::string("clear; ") + VARDO_CURSES_PATH});
        keys({"Enter"});
    }

    void wait_for(const std::string &needle, double timeout_s = WAIT_S)
    {
        ASSERT_TRUE(tmux_->wait_for(needle, timeout_s))
            << "waiting for \"" << needle << "\"; screen:\n" << tmux_->capture();
    }
    // Waits until `done` holds for the captured screen; the last capture.
    template <typename Done>
    std::string wait_screen(Done done, const std::string &what, double timeout_s = WAIT_S)
    {
        std::string capture;
        for (double waited = 0; waited < timeout_s; waited += 0.05) {
            capture = tmux_->capture();
            if (done(capture))
                return capture;
            usleep(50000);
        }
        ADD_FAILURE() << "waiting for " << what << "; screen:\n" << capture;
        return capture;
    }
    // Waits for a box titled `title` that says exactly `message`, however
    // the box wraps it.
    void wait_for_box(const std::string &title, const std::string &message,
                      double timeout_s = WAIT_S)
    {
        const std::string expected = without_blanks(message);
        for (double waited = 0; waited < timeout_s; waited += 0.05) {
            if (box_text(tmux_->capture(), title) == expected)
                return;
            usleep(50000);
        }
        FAIL() << "waiting for box \"" << title << "\": \"" << message << "\"; screen:\n"
               << tmux_->capture();
    }
    // The needle stays on the screen for `seconds`.
    void expect_stays(const std::string &needle, double seconds)
    {
        for (double waited = 0; waited < seconds; waited += 0.1) {
            const std::string capture = tmux_->capture();
            ASSERT_NE(capture.find(needle), std::string::npos)
                << "\"" << needle << "\" went away after " << waited << " s; screen:\n"
                << capture;
            usleep(100000);
        }
    }
    void keys(const std::vector<std::string> &k) { tmux_->send_keys(k); }

    // From the device menu (first entry highlighted) to the action menu.
    void choose_first_disk()
    {
        wait_for("Choose device");
        keys({"Enter"});
        wait_for("Choose action");
    }
    // From the device menu (first entry highlighted) into action `action`.
    void choose_first_disk_and_action(int action)
    {
        choose_first_disk();
        for (int i = 0; i < action; ++i)
            keys({"Down"});
        keys({"Enter"});
    }

    // Waits for the program's end; its exit status.
    int wait_exit()
    {
        int status = -1, sig = 0;
        for (double waited = 0; waited < WAIT_S; waited += 0.05) {
            if (tmux_->exited(&status, &sig))
                return sig == 0 ? status : 128 + sig;
            usleep(50000);
        }
        ADD_FAILURE() << "the program did not end; screen:\n" << tmux_->capture();
        return -1;
    }
    // After the end: the terminal modes as the shell found them (its report
    // may have scrolled off the screen), and whether the screen was cleared.
    void expect_terminal_restored(bool cleared = true)
    {
        std::string history;
        for (double waited = 0; waited < WAIT_S; waited += 0.05) {
            history = tmux_->capture_history();
            if (history.find("modes:") != std::string::npos)
                break;
            usleep(50000);
        }
        const size_t at = history.find("modes:");
        ASSERT_NE(at, std::string::npos) << history;
        const std::string line = history.substr(at + 6, history.find('\n', at) - (at + 6));
        const std::string modes = " " + line + " ";
        for (const char *mode : {" icanon ", " echo ", " icrnl ", " opost "})
            EXPECT_NE(modes.find(mode), std::string::npos) << mode << " in" << modes;
        if (cleared) {
            EXPECT_EQ(tmux_->capture().find("VARDO rev."), std::string::npos) << tmux_->capture();
        }
    }

    // The pid of vardo-curses, the child of the pane's shell; 0 when it
    // cannot be found.
    pid_t program_child()
    {
        const pid_t shell = tmux_->program_pid();
        const std::string children = "/proc/" + std::to_string(shell) + "/task/" +
                                     std::to_string(shell) + "/children";
        FILE *f = std::fopen(children.c_str(), "r");
        if (f == nullptr)
            return 0;
        int child = 0;
        const bool found = std::fscanf(f, "%d", &child) == 1;
        std::fclose(f);
        return found ? child : 0;
    }

    // The threads of vardo-curses; 0 when it cannot be found.
    int program_threads()
    {
        const pid_t child = program_child();
        if (child == 0)
            return 0;
        DIR *tasks = opendir(("/proc/" + std::to_string(child) + "/task").c_str());
        if (tasks == nullptr)
            return 0;
        int n = 0;
        while (const dirent *entry = readdir(tasks))
            n += entry->d_name[0] != '.';
        closedir(tasks);
        return n;
    }

    rig::Sandbox sandbox_;
    std::optional<rig::Tmux> tmux_;
};

}  // namespace curses_e2e
