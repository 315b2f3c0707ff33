// SPDX-License-Identifier: GPL-2.0-or-later
// What the fault suite's tests share: the programs' paths, the environment
// they run in (sanitizer reports caught in files), checksums that prove a
// disk untouched, vardo-cli's block lines, and vardo-curses in a tmux pane
// with its screen read back as glyphs and counters.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.h"

namespace fault {

using rig::kBlock;

const char *cli_path();
const char *curses_path();
const char *stream_driver_path();

// Every fault test: skips without root, loop devices or FUSE; gives the
// programs under test an environment whose sanitizer reports land in files,
// and fails the test if any report was written.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The environment for programs under test (extra entries for rig::run,
    // rig::Child, rig::Tmux).
    const std::vector<std::string> &program_env() const { return env_; }
    // A path for the test's own files, in a directory removed after the test.
    std::string scratch_path(const std::string &name) const { return scratch_dir_ + "/" + name; }

private:
    std::string report_dir_, scratch_dir_;
    std::vector<std::string> env_;
};

// Checksums of disks taken when they are added; check_unchanged() proves
// that nothing was written to them since.
class ContentGuard {
public:
    void add(const std::string &name, const std::string &device, uint64_t size);
    // EXPECTs every disk's content to be what it was when added, except the
    // disks named in `written`, whose content must read back all zero.
    void check(const std::vector<std::string> &written = {}) const;

private:
    struct Disk {
        std::string name, device;
        uint64_t size;
        std::string sum;
    };
    std::vector<Disk> disks_;
};

// Sets the block device's read-only flag (what losetup -r sets) for its
// lifetime; the kernel then still opens it for writing and fails each write.
class ReadOnlyFlag {
public:
    explicit ReadOnlyFlag(const std::string &device);
    ~ReadOnlyFlag();
    ReadOnlyFlag(const ReadOnlyFlag &) = delete;
    ReadOnlyFlag &operator=(const ReadOnlyFlag &) = delete;
    bool set() const { return set_; }

private:
    int fd_;
    bool set_ = false;
};

// A faulty disk filled with a pattern, the only disk (sdv) of a sandbox of
// its own, and guarded from the start.
struct GuardedDisk {
    GuardedDisk(uint64_t size_bytes, std::vector<rig::BlockRange> bad,
                std::vector<rig::SlowRange> slow, uint32_t pattern_seed);

    rig::FaultyDisk disk;
    rig::Sandbox sandbox;
    ContentGuard guard;
};

// One per-block line of vardo-cli.
struct BlockLine {
    uint64_t index = 0, total = 0, time_us = 0;
    int err = 0;
    bool written = false;  // "written in" rather than "read in"
};
std::vector<BlockLine> block_lines(const std::string &out);
size_t count_of(const std::string &text, const std::string &needle);

// Who holds a block device open (pid, command, fd), for failure messages.
std::string holders_of(const std::string &device);
// EXPECTs that nobody holds the device open, so that it could be detached.
#define EXPECT_DISK_CLOSED(device) \
    EXPECT_TRUE(::rig::loop_detaches(device)) << "still open: " << ::fault::holders_of(device)

// Polls `done` every few milliseconds until it is true or the time is up.
bool wait_until(const std::function<bool()> &done, double timeout_s);
void sleep_ms(double ms);

// vardo-cli in the sandbox with pipes: waits measured in occurrences of
// what it prints.
class CliSession {
public:
    CliSession(const rig::Sandbox &sandbox, const std::vector<std::string> &env);
    rig::Child &child() { return *child_; }
    void send(const std::string &text) { child_->write_stdin(text); }
    const std::string &out() { return child_->stdout_text(); }
    // Until `needle` has appeared `count` times in stdout.
    bool wait_count(const std::string &needle, size_t count, double timeout_s);
    size_t menus_shown() { return count_of(out(), "Choose action #:"); }
    // Action 0 at the menu: the program must exit with status 0, no signal.
    void quit_and_expect_clean_exit();

private:
    std::unique_ptr<rig::Child> child_;
};

// The visible screen of a tmux pane as rows of code points.
struct Screen {
    int cols = 0, lines = 0;
    std::vector<std::u32string> rows;
    std::string text;  // as captured

    bool has(const std::string &needle) const { return text.find(needle) != std::string::npos; }
    // The test screen is up (its summary asks for Ctrl+C), not a menu or box.
    bool test_screen() const { return has("Ctrl+C to abort"); }
    // Glyphs on the map of the test screen; 0 while another screen shows.
    size_t glyphs() const { return test_screen() ? map().size() : 0; }
    // The block map (rows 2 to lines - 4, columns 0 to cols - 22) in the
    // order the glyphs were drawn, blanks after the last glyph removed.
    std::u32string map() const;
    // The seven counters beside the legend (rows 4 to 10, from column
    // cols - 10); a counter that is not (yet) a number reads as nullopt.
    std::vector<std::optional<uint64_t>> counters() const;
    // The number after "LBA:" on row 1 (current sector) and after "/ " (last).
    std::optional<uint64_t> current_lba() const;
    std::optional<uint64_t> last_lba() const;
};

constexpr char32_t kErrorGlyph = U'x';

// vardo-curses in a tmux pane, inside the sandbox, under a shell that
// reports its exit status and then shows that the terminal works: it prints
// the terminal modes and echoes a line typed afterwards. `before` and
// `after` are shell commands run in the sandbox around the program.
class CursesSession {
public:
    CursesSession(const rig::Sandbox &sandbox, const std::vector<std::string> &env,
                  int cols = 120, int lines = 40, const std::string &before = "",
                  const std::string &after = "");
    rig::Tmux &tmux() { return *tmux_; }
    Screen screen();
    bool wait_screen(const std::function<bool(const Screen &)> &done, double timeout_s,
                     Screen *last = nullptr);
    bool wait_text(const std::string &needle, double timeout_s);
    // Until the test screen says the run is over and asks for a key.
    bool wait_run_over(double timeout_s, Screen *last);
    // Enter on the ended test screen; whether the device menu came back.
    bool back_to_device_menu();
    void keys(const std::vector<std::string> &keys) { tmux_->send_keys(keys); }
    // From the device menu: the disk at `index`, then the action (0..3).
    void start_action(int device_index, int action);
    // The pid of vardo-curses itself (the shell's child); -1 once it ended.
    pid_t program_pid();
    // After the program: its exit status as the shell saw it (128 + signal
    // for a signal death), the terminal back in its normal modes, and a line
    // typed at it echoed and read.
    void expect_terminal_usable(int *status_seen);
    // Escape at the device menu: the program must exit with status 0 and
    // leave the terminal usable.
    void quit_and_expect_clean_exit();
    int cols() const { return cols_; }
    int lines() const { return lines_; }

private:
    int cols_, lines_;
    std::unique_ptr<rig::Tmux> tmux_;
};

}  // namespace fault
