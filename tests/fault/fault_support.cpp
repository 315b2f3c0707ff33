// SPDX-License-Identifier: GPL-2.0-or-later
#include "fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace fault {

// Fixtures and helpers that run the programs under test against guarded disks and turn their
// output into values a test can compare. The fixture builds an environment that sends sanitizer
// reports to a temporary directory, and its teardown turns whatever landed there into test
// failures. Disk checksums are recorded first and compared again once the programs have run. The
// command-line session polls accumulated text for counted phrases, while the curses session
// captures a tmux pane, decodes it into rows of code points and reads map, counters and sector
// numbers by fixed position. Both kinds of session wait through the same polling loop, so keys or
// input should follow a wait for the prompt they answer.
const char *cli_path() { return VARDO_CLI_PATH; }
const char *curses_path() { return VARDO_CURSES_PATH; }
const char *stream_driver_path() { return STREAM_DRIVER_PATH; }

namespace {

// Builds one NAME=value entry. Options the caller already has stay in front and ours follow after
// a colon, because the sanitizers let a later option override an earlier one: "detect_leaks=0"
// becomes "detect_leaks=0:log_path=...".
std::string with_existing(const char *name, const std::string &ours)
{
    const char *existing = std::getenv(name);
    std::string value = ours;
    if (existing != nullptr && *existing != '\0')
        value = std::string(existing) + ":" + ours;
    return std::string(name) + "=" + value;
}

std::string read_whole_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns full paths, in directory order. A directory that cannot be opened gives an empty list,
// which holders_of() relies on when a process ends between the listing of /proc and the look at
// its descriptors.
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(dir + "/" + name);
    }
    closedir(d);
    return names;
}

}  // namespace

// ---------------------------------------------------------------- FaultTest

void FaultTest::SetUp()
{
    RIG_REQUIRE(true);
    // mkdtemp() replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char reports[] = "/tmp/vardo-rig-fault-reports-XXXXXX";
    ASSERT_NE(mkdtemp(reports), nullptr);
    report_dir_ = reports;
    char scratch[] = "/tmp/vardo-rig-fault-scratch-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    scratch_dir_ = scratch;
    // A sanitizer finding must not pass for the programs' own exit status 1.
    env_ = {
        "LANG=C.UTF-8",
        with_existing("ASAN_OPTIONS", "log_path=" + report_dir_ + "/asan:exitcode=86"),
        with_existing("UBSAN_OPTIONS",
                      "log_path=" + report_dir_ + "/ubsan:print_stacktrace=1:exitcode=86"),
        with_existing("TSAN_OPTIONS", "log_path=" + report_dir_ + "/tsan:exitcode=66"),
    };
}

// GoogleTest calls this even when SetUp() skipped or failed part way, so an empty directory name
// means that directory was never created.
void FaultTest::TearDown()
{
    if (!scratch_dir_.empty()) {
        // The error_code overload keeps a failed cleanup from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(scratch_dir_, ignored);
    }
    if (report_dir_.empty())
        return;
    // The sanitizers append the process id to log_path, so several programs in one test leave
    // separate files, and each becomes its own failure. Removing them empties the directory, which
    // rmdir() needs.
    for (const std::string &report : files_in(report_dir_)) {
        ADD_FAILURE() << "sanitizer report " << report << ":\n" << read_whole_file(report);
        std::remove(report.c_str());
    }
    rmdir(report_dir_.c_str());
}

// ---------------------------------------------------------------- content

void ContentGuard::add(const std::string &name, const std::string &device, uint64_t size)
{
    disks_.push_back({name, device, size, rig::checksum(device, size)});
}

// Judges each recorded disk by name: a listed one is tested for zeros and its old checksum is not
// consulted, the others must match their checksum. A name in the list that was never added has no
// effect.
void ContentGuard::check(const std::vector<std::string> &written) const
{
    for (const Disk &disk : disks_) {
        bool was_written = false;
        for (const std::string &name : written)
            was_written = was_written || name == disk.name;
        if (was_written)
            EXPECT_TRUE(rig::all_zero(disk.device, disk.size))
                << disk.name << " was to be zero-filled";
        else
            EXPECT_EQ(rig::checksum(disk.device, disk.size), disk.sum)
                << disk.name << " changed without a confirmed write test";
    }
}

GuardedDisk::GuardedDisk(uint64_t size_bytes, std::vector<rig::BlockRange> bad,
                         std::vector<rig::SlowRange> slow, uint32_t pattern_seed)
    : disk(size_bytes, std::move(bad), std::move(slow))
{
    // The pattern must be on the disk before guard.add() takes its checksum, or the fill itself
    // would later count as a change. The guard reads the backing file, while the sandbox gets the
    // device that has the bad and slow ranges.
    disk.fill_pattern(pattern_seed);
    sandbox.add_disk("sdv", disk.device(), disk.size());
    guard.add("sdv", disk.backing_file(), disk.size());
}

// ---------------------------------------------------------------- cli output

ReadOnlyFlag::ReadOnlyFlag(const std::string &device) : fd_(::open(device.c_str(), O_RDONLY | O_CLOEXEC))
{
    int on = 1;
    // Stays false if either the open or the ioctl fails, so a test can ask set() before relying on
    // the flag.
    set_ = fd_ >= 0 && ioctl(fd_, BLKROSET, &on) == 0;
}

ReadOnlyFlag::~ReadOnlyFlag()
{
    int off = 0;
    // The flag is cleared only if this object managed to set it; the descriptor is closed in
    // either case.
    if (set_)
        ioctl(fd_, BLKROSET, &off);
    if (fd_ >= 0)
        ::close(fd_);
}

std::vector<BlockLine> block_lines(const std::string &out)
{
    std::vector<BlockLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        BlockLine b;
        unsigned long long index, total, time_us;
        char verb[16];
        int err;
        // Requiring all five conversions drops menus, prompts and lines cut off before the error
        // number. "Block #3 (total 16) read in 120 mcs. Errno 5" gives index 3, total 16, time
        // 120, err 5 and written false. The width 15 leaves room for the terminating null in verb.
        if (std::sscanf(line.c_str(), "Block #%llu (total %llu) %15s in %llu mcs. Errno %d", &index,
                        &total, verb, &time_us, &err) != 5)
            continue;
        b.index = index;
        b.total = total;
        b.time_us = time_us;
        b.err = err;
        b.written = std::string(verb) == "written";
        lines.push_back(b);
    }
    return lines;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string holders_of(const std::string &device)
{
    struct stat disk;
    if (stat(device.c_str(), &disk) != 0)
        return "(no such device)";
    std::string found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return "(cannot list /proc)";
    while (dirent *p = readdir(proc)) {
        // Entries of /proc that start with a digit are processes; the rest are kernel files.
        if (p->d_name[0] < '0' || p->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + p->d_name;
        for (const std::string &fd : files_in(dir + "/fd")) {
            struct stat st;
            // stat() follows the descriptor's link to the open file. Comparing device numbers
            // instead of paths also finds a holder that opened the device through another node,
            // such as one inside a sandbox.
            if (stat(fd.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != disk.st_rdev)
                continue;
            std::string comm = read_whole_file(dir + "/comm");
            while (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            found += "pid " + std::string(p->d_name) + " (" + comm + ") " +
                     fd.substr(fd.rfind('/') + 1) + "; ";
        }
    }
    closedir(proc);
    return found.empty() ? "(no descriptor; an exclusive holder such as a mount?)" : found;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// a change during the last sleep is still seen. A slow condition can overrun the timeout, since it
// is not interrupted.
bool wait_until(const std::function<bool()> &done, double timeout_s)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        sleep_ms(3);
    }
}

void sleep_ms(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

CliSession::CliSession(const rig::Sandbox &sandbox, const std::vector<std::string> &env)
    : child_(std::make_unique<rig::Child>(sandbox.command({cli_path()}), env))
{
}

// Counts over the whole output, not from the time of the call, so a caller waiting for a second
// menu must pass 2. More occurrences than asked for also satisfy it.
bool CliSession::wait_count(const std::string &needle, size_t count, double timeout_s)
{
    return wait_until([&] { return count_of(out(), needle) >= count; }, timeout_s);
}

void CliSession::quit_and_expect_clean_exit()
{
    send("0\n");
    // Starting at -1 keeps an exit status that was never filled in from passing as 0.
    int status = -1, sig = 0;
    ASSERT_TRUE(child_->wait_exit(10, &status, &sig));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sig, 0);
}

// ---------------------------------------------------------------- screen

namespace {

// Yields one element per code point, so an index into a row equals a screen column as long as each
// glyph takes one cell.
std::u32string decode_utf8(const std::string &s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the number of continuation bytes. For C3 A9, extra is 1,
        // the mask 0x1f leaves 3, and (3 << 6) | 0x29 is U+00E9.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // A stray continuation byte or a sequence cut off by the end of the text becomes one '?',
        // and decoding resumes at the next byte.
        if (extra < 0 || i + extra >= s.size()) {
            out.push_back(U'?');
            ++i;
            continue;
        }
        char32_t cp = extra == 0 ? c : c & (0x3f >> extra);
        for (int k = 1; k <= extra; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

// Skips leading blanks, then reads digits and ignores commas, so "  1,234 / 9" gives 1234. Without
// a single digit the result is nullopt, which keeps "no number" apart from 0.
std::optional<uint64_t> number_at(const std::u32string &row, size_t from)
{
    while (from < row.size() && row[from] == U' ')
        ++from;
    uint64_t n = 0;
    bool any = false;
    for (; from < row.size() && ((row[from] >= U'0' && row[from] <= U'9') || row[from] == U',');
         ++from) {
        if (row[from] == U',')
            continue;
        n = n * 10 + (row[from] - U'0');
        any = true;
    }
    if (!any)
        return std::nullopt;
    return n;
}

std::optional<size_t> find_in(const std::u32string &row, const std::u32string &needle)
{
    size_t at = row.find(needle);
    if (at == std::u32string::npos)
        return std::nullopt;
    return at;
}

}  // namespace

std::u32string Screen::map() const
{
    std::u32string glyphs;
    // On a 120 by 40 screen this joins rows 2 to 36, columns 0 to 98. Rows are appended at full
    // width, so position / 99 is the map row and position % 99 the column.
    for (int r = 2; r <= lines - 4 && r < static_cast<int>(rows.size()); ++r)
        glyphs += rows[r].substr(0, cols - 21);
    while (!glyphs.empty() && glyphs.back() == U' ')
        glyphs.pop_back();
    return glyphs;
}

std::vector<std::optional<uint64_t>> Screen::counters() const
{
    std::vector<std::optional<uint64_t>> counts;
    for (int r = 4; r <= 10; ++r) {
        // substr() throws if it starts past the end of the row, so this relies on screen() having
        // padded rows to the full width. A missing row gives an empty cell and thus nullopt.
        std::u32string cell = r < static_cast<int>(rows.size()) ? rows[r].substr(cols - 10) : U"";
        size_t first = cell.find_first_not_of(U' ');
        size_t last = cell.find_last_not_of(U' ');
        bool digits = first != std::u32string::npos;
        // Each character between the first and last non-blank must be a digit; a cell holding a
        // label or a number with a unit reads as nullopt. The test on digits comes first because
        // first is npos for a blank cell.
        for (size_t i = first; digits && i <= last; ++i)
            digits = cell[i] >= U'0' && cell[i] <= U'9';
        counts.push_back(digits ? number_at(cell, first) : std::nullopt);
    }
    return counts;
}

std::optional<uint64_t> Screen::current_lba() const
{
    if (rows.size() < 2)
        return std::nullopt;
    auto at = find_in(rows[1], U"LBA:");
    return at ? number_at(rows[1], *at + 4) : std::nullopt;
}

std::optional<uint64_t> Screen::last_lba() const
{
    if (rows.size() < 2)
        return std::nullopt;
    auto at = find_in(rows[1], U"/ ");
    return at ? number_at(rows[1], *at + 2) : std::nullopt;
}

// ---------------------------------------------------------------- curses session

namespace {

// $0 is the program. The traps keep the shell alive through the signals
// sent to the program's process group; a program exec'd from it starts with
// the default dispositions again. The test's own commands go before and
// after the program.
std::string curses_wrapper(const std::string &before, const std::string &after)
{
    // The exit status is printed straight after the program, before the test's own commands can
    // replace $?. stty's output is split into one word per line and matched whole, with the
    // leading '-' kept, so a disabled mode shows as "-echo" and not as "echo". The final read
    // proves that typed input still reaches the shell.
    return "trap true INT TERM HUP QUIT\n" + before +
           "\n"
           "\"$0\"\n"
           "echo \"vardo exited with status $?\"\n" +
           after +
           "\n"
           "echo \"modes: $(stty -a | tr ' ;' '\\n\\n' | grep -E '^-?(icanon|echo|isig|icrnl|opost|onlcr)$' "
           "| tr '\\n' ' ')\"\n"
           "echo 'type a line'\n"
           "read line\n"
           "echo \"typed [$line]\"\n";
}

}  // namespace

CursesSession::CursesSession(const rig::Sandbox &sandbox, const std::vector<std::string> &env,
                             int cols, int lines, const std::string &before, const std::string &after)
    : cols_(cols), lines_(lines)
{
    tmux_ = std::make_unique<rig::Tmux>(
        cols, lines,
        sandbox.command({"/bin/sh", "-c", curses_wrapper(before, after), curses_path()}), env);
}

Screen CursesSession::screen()
{
    Screen s;
    s.cols = cols_;
    s.lines = lines_;
    s.text = tmux_->capture();
    std::istringstream in(s.text);
    std::string line;
    while (std::getline(in, line)) {
        std::u32string row = decode_utf8(line);
        // Pads short rows to the pane's width, and the loop below adds missing rows, so map() and
        // counters() can index by column.
        row.resize(std::max<size_t>(row.size(), cols_), U' ');
        s.rows.push_back(row);
    }
    while (static_cast<int>(s.rows.size()) < lines_)
        s.rows.emplace_back(cols_, U' ');
    return s;
}

// Hands back the screen that was last examined, also on a timeout, so a failure message shows what
// the condition actually saw.
bool CursesSession::wait_screen(const std::function<bool(const Screen &)> &done, double timeout_s,
                                Screen *last)
{
    Screen s;
    bool ok = wait_until(
        [&] {
            s = screen();
            return done(s);
        },
        timeout_s);
    if (last != nullptr)
        *last = s;
    return ok;
}

bool CursesSession::wait_text(const std::string &needle, double timeout_s)
{
    return wait_screen([&](const Screen &s) { return s.has(needle); }, timeout_s);
}

bool CursesSession::wait_run_over(double timeout_s, Screen *last)
{
    return wait_screen([](const Screen &s) { return s.has("Press any key"); }, timeout_s, last);
}

bool CursesSession::back_to_device_menu()
{
    keys({"Enter"});
    return wait_text("Choose device", 10);
}

// Assumes that the first entry is selected when each menu appears: index 2 sends Down, Down,
// Enter. Waiting for each menu's title keeps keys from reaching the screen before it. A failed
// ASSERT returns from this helper only, and the calling test continues.
void CursesSession::start_action(int device_index, int action)
{
    ASSERT_TRUE(wait_text("Choose device", 10)) << screen().text;
    std::vector<std::string> moves(device_index, "Down");
    moves.push_back("Enter");
    keys(moves);
    ASSERT_TRUE(wait_text("Choose action", 10)) << screen().text;
    moves.assign(action, "Down");
    moves.push_back("Enter");
    keys(moves);
}

pid_t CursesSession::program_pid()
{
    pid_t shell = tmux_->program_pid();
    if (shell <= 0)
        return -1;
    // The kernel lists a task's children here, and the first one is taken. The shell runs the
    // program as a child instead of replacing itself, so its own pid would be the wrong one.
    std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) +
                           "/children");
    pid_t pid = -1;
    if (!(children >> pid))
        return -1;
    return pid;
}

void CursesSession::expect_terminal_usable(int *status_seen)
{
    Screen s;
    // This prompt is printed after the status and the modes, so once it shows, both lines have
    // been written.
    ASSERT_TRUE(wait_screen([](const Screen &x) { return x.has("type a line"); }, 15, &s))
        << "the program did not end:\n"
        << s.text;
    size_t at = s.text.find("vardo exited with status ");
    ASSERT_NE(at, std::string::npos);
    *status_seen = std::atoi(s.text.c_str() + at + 25);

    size_t modes_at = s.text.find("modes: ");
    ASSERT_NE(modes_at, std::string::npos);
    // Takes the rest of that line, from behind the 7 characters of "modes: " up to the line break.
    // Comparing whole words below makes "-echo" count as echo being off.
    std::istringstream modes(s.text.substr(modes_at + 7, s.text.find('\n', modes_at) - modes_at - 7));
    std::vector<std::string> seen;
    for (std::string m; modes >> m;)
        seen.push_back(m);
    const std::vector<std::string> sane = {"isig", "icanon", "echo", "icrnl", "opost", "onlcr"};
    for (const std::string &mode : sane)
        EXPECT_NE(std::find(seen.begin(), seen.end(), mode), seen.end())
            << "terminal mode " << mode << " is off after the program: " << s.text;

    // With -l tmux sends the text literally; Enter is a key name and needs a call of its own.
    keys({"-l", "fault-echo-check"});
    keys({"Enter"});
    ASSERT_TRUE(wait_text("typed [fault-echo-check]", 10)) << screen().text;
    // Once echoed by the terminal as typed, once by the shell.
    EXPECT_GE(count_of(screen().text, "fault-echo-check"), 2u) << screen().text;
}

void CursesSession::quit_and_expect_clean_exit()
{
    keys({"Escape"});
    // If expect_terminal_usable() gives up before it reads the status, the -1 remains and the
    // check below fails too.
    int status = -1;
    expect_terminal_usable(&status);
    EXPECT_EQ(status, 0);
}

}  // namespace fault
