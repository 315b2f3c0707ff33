// SPDX-License-Identifier: GPL-2.0-or-later
// Not one byte is written to a disk unless the user confirmed the write
// test on it: with y in vardo-cli, with Yes in vardo-curses. A disk that is
// mounted is refused by the kernel's exclusive open, and its file system
// stays intact. A few thousand random token streams drive vardo-cli: it
// only ever exits 0 or 1, never crashes, ends exactly as its prompts say
// it must, and writes only where a y confirmed it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>

#include "fault_support.h"
#include "reference_input.h"

namespace fault {
namespace {

// Each test builds its own disks and sandbox, drives one of the two programs towards a zero-fill,
// then compares the disk content with what was there before. The refusal tests come first: a
// mounted disk is judged by checksums taken around the program and by a file system check
// afterwards, a read-only one by a ContentGuard. The random test writes its token streams to
// files, has stream_driver run them in parallel lanes, and compares each result line with a
// prediction made by expect_of. Stream, prediction and result share one position, so the three
// sequences must stay in the same order.
class WriteSafety : public FaultTest {};

// ---------------------------------------------------------------- mounted disk

// Mounted inside the sandbox's namespace only; the checksums are taken
// there, around the program, with the file system mounted and synced.
const char kMount[] =
    "mnt=$(mktemp -d /tmp/vardo-rig-fault-mnt-XXXXXX) || exit 3\n"
    "mount -t ext4 /dev/sdv \"$mnt\" || exit 4\n"
    "echo kept > \"$mnt/kept.txt\" && sync\n"
    "before=$(sha1sum < /dev/sdv)\n";
// The sync comes before the second checksum so that writes still held in memory are on the disk
// when it is taken. Both checksums are echoed only at the end, under the keys that value_after
// looks for.
const char kUnmount[] =
    "sync\n"
    "after=$(sha1sum < /dev/sdv)\n"
    "echo \"file: $(cat \"$mnt/kept.txt\")\"\n"
    "umount \"$mnt\" && rmdir \"$mnt\"\n"
    "echo \"before: $before\"\n"
    "echo \"after: $after\"\n";

// The 40 characters after the first occurrence of the key, the length of a SHA-1 sum in hex. A
// missing key gives "?", so two missing keys compare equal.
std::string value_after(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    return at == std::string::npos ? std::string("?") : text.substr(at + key.size(), 40);
}

rig::TestDisk make_ext4_disk()
{
    rig::TestDisk disk(16 << 20);
    // Without these options the kernel may go on initialising inode tables in the background after
    // the mount, which would change the checksum although the program wrote nothing.
    rig::Result mkfs = rig::run({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                                 disk.device()},
                                "", 60);
    // An ASSERT needs a function returning void, so a failed mkfs is only recorded here and the
    // disk is returned all the same.
    EXPECT_EQ(mkfs.exit_status, 0) << mkfs.err;
    return disk;
}

// Unmounted, and the namespace gone: the file system is clean and holds the file.
void expect_file_system_kept(const rig::TestDisk &disk)
{
    // -f forces a full check even when the file system is marked clean, and -n opens it read-only
    // and answers no to every repair, so the check itself changes nothing.
    rig::Result fsck = rig::run({"e2fsck", "-fn", disk.device()}, "", 60);
    EXPECT_EQ(fsck.exit_status, 0) << fsck.out << fsck.err;
    // debugfs reads the file straight from the device, with no second mount that could write to
    // the disk.
    rig::Result cat = rig::run({"debugfs", "-R", "cat /kept.txt", disk.device()}, "", 60);
    EXPECT_NE(cat.out.find("kept"), std::string::npos) << cat.out << cat.err;
}

TEST_F(WriteSafety, CliZeroFillOfAMountedDiskIsRefusedAndTheFileSystemKept)
{
    rig::TestDisk disk = make_ext4_disk();
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());

    // With sh -c the first argument after the script becomes $0, here the path of vardo-cli. The
    // input picks action 3 on device 0, confirms with y, then exits with 0. The status is saved at
    // once, because the commands of kUnmount would overwrite $?.
    const std::string script = std::string(kMount) + "printf '3 0 y\\n0\\n' | \"$0\"\nstatus=$?\n" +
                               kUnmount + "echo \"status: $status\"\n";
    rig::Result r = rig::run(sandbox.command({"/bin/sh", "-c", script, cli_path()}), "", 60, program_env());
    // This is the status of the script's last echo, so it is nonzero when the mount steps exit
    // with 3 or 4. The status of vardo-cli itself is checked through the "status: 0" line below.
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Action init fail"), std::string::npos) << r.out;
    // The banner must be absent: the refusal has to come before the test starts, not at its first
    // block.
    EXPECT_EQ(r.out.find("Performing 'write zeros'"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[FATAL] open /dev/sdv fail\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("status: 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("file: kept\n"), std::string::npos) << r.out;
    EXPECT_EQ(value_after(r.out, "before: "), value_after(r.out, "after: ")) << "the mounted disk changed";
    expect_file_system_kept(disk);
}

// The text inside the boxes' frames of `screens`, line by line, without
// blanks (so however a box wraps it).
std::string boxed_words(const std::string &screens)
{
    // The frame character takes three bytes in UTF-8, so the positions below step by bar.size()
    // and not by one.
    const std::string bar = "\u2502";
    std::string words;
    std::istringstream lines(screens);
    for (std::string line; std::getline(lines, line);) {
        const size_t left = line.find(bar);
        // The text lies between the first and second bar of a line; a line with fewer than two
        // bars is skipped. Two rows holding "not tes" and "ted" between their bars give
        // "nottested", whatever the width of the box.
        const size_t right = left == std::string::npos ? left : line.find(bar, left + bar.size());
        if (right == std::string::npos)
            continue;
        for (size_t i = left + bar.size(); i < right; ++i)
            if (line[i] != ' ')
                words += line[i];
    }
    return words;
}

// Confirms the write with y, then dismisses every box that follows until the
// device menu is back; the boxes' screens, for what they said.
void confirm_and_collect_boxes(CursesSession &session, std::string *boxes)
{
    session.keys({"y"});
    // Each round handles one box, for at most five rounds.
    for (int i = 0; i < 5; ++i) {
        Screen s;
        ASSERT_TRUE(session.wait_screen(
            [](const Screen &x) { return x.has("Internal message") || x.has("Error") || x.has("Choose device"); },
            15, &s))
            << s.text;
        // The menu's text alone does not prove that the boxes are gone, so both box titles must be
        // absent as well.
        if (s.has("Choose device") && !s.has("Error") && !s.has("Internal message"))
            break;
        // A box is drawn in pieces, its frame and title before its text and
        // its button: it is read once it holds still with its button drawn.
        ASSERT_TRUE(session.wait_screen(
            [&](const Screen &x) {
                // A screen is accepted only when it shows the button and equals the one seen just
                // before. Any other screen becomes the new one to compare with, so s ends up
                // holding the settled box.
                if (!x.has("OK") || x.text != s.text) {
                    s = x;
                    return false;
                }
                return true;
            },
            10))
            << s.text;
        *boxes += s.text;
        session.keys({"Enter"});
        // Without waiting for a change, the next round could find the same box still on the screen
        // and append its text twice.
        ASSERT_TRUE(session.wait_screen([&](const Screen &x) { return x.text != s.text; }, 10));
    }
}

// Confirmed with Yes, refused by the kernel: the library's message and the
// program's "Error" box, then the device menu.
TEST_F(WriteSafety, CursesZeroFillOfAMountedDiskIsRefusedAndTheFileSystemKept)
{
    rig::TestDisk disk = make_ext4_disk();
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    // The two scripts run around the program in the same session, so the mount is in place before
    // vardo-curses opens the disk and the checksums end up on the session's screen.
    CursesSession session(sandbox, program_env(), 100, 30, kMount, kUnmount);
    session.start_action(0, 3);
    ASSERT_TRUE(session.wait_screen([](const Screen &x) { return x.has("Confirmation") && x.has("device sdv"); }, 10))
        << session.screen().text;
    std::string boxes;
    confirm_and_collect_boxes(session, &boxes);
    // A failed ASSERT in the helper leaves only the helper; this check ends the test too.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(boxes.find("[FATAL] open /dev/sdv"), std::string::npos) << boxes;
    // Root has the rights: the box says why instead.
    EXPECT_NE(boxed_words(boxes).find("/dev/sdvnottested:cannotbeopenedforwriting:itisinusebythesystem(mountedon/tmp/"),
              std::string::npos)
        << boxes;
    ASSERT_TRUE(session.wait_text("Choose device", 10)) << session.screen().text;
    session.quit_and_expect_clean_exit();
    // Read after the program has quit, when the output of kUnmount is on the screen.
    const std::string shown = session.screen().text;
    EXPECT_NE(shown.find("file: kept"), std::string::npos) << shown;
    EXPECT_EQ(value_after(shown, "before: "), value_after(shown, "after: ")) << "the mounted disk changed";
    // Two missing checksums would pass the comparison above as "?" and "?"; this rules that out.
    EXPECT_NE(value_after(shown, "before: "), "?") << shown;
    expect_file_system_kept(disk);
}

// ---------------------------------------------------------------- read-only disk

TEST_F(WriteSafety, CliZeroFillOfAReadOnlyDiskIsRefusedAfterTheConfirmation)
{
    rig::TestDisk disk(1 << 20);
    // A new disk reads as zeros, and zeros written over zeros would go unnoticed. The pattern must
    // be in place before the guard records the content and before the disk becomes read-only.
    disk.fill_pattern(51);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    ContentGuard guard;
    guard.add("sdv", disk.device(), disk.size());
    ReadOnlyFlag read_only(disk.device());
    ASSERT_TRUE(read_only.set());
    rig::Result r = rig::run(sandbox.command({cli_path()}), "3 0\ny\n0\n", 30, program_env());
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // The failure must follow the prompt directly: the y was asked for and taken, and only then
    // was the disk refused. The exit status of 0 comes from the final 0 in the input, so the
    // program went back to its menu after the refusal.
    EXPECT_NE(r.out.find("Are you sure? (y/n)\nAction init fail\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Performing 'write zeros'"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Block #"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[ERROR] /dev/sdv is read-only\n"), std::string::npos) << r.err;
    guard.check();
}

TEST_F(WriteSafety, CursesZeroFillOfAReadOnlyDiskIsRefusedAfterTheConfirmation)
{
    rig::TestDisk disk(1 << 20);
    disk.fill_pattern(52);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    ContentGuard guard;
    guard.add("sdv", disk.device(), disk.size());
    ReadOnlyFlag read_only(disk.device());
    ASSERT_TRUE(read_only.set());
    CursesSession session(sandbox, program_env(), 100, 30);
    session.start_action(0, 3);
    ASSERT_TRUE(session.wait_screen([](const Screen &x) { return x.has("Confirmation") && x.has("device sdv"); }, 10))
        << session.screen().text;
    std::string boxes;
    confirm_and_collect_boxes(session, &boxes);
    ASSERT_FALSE(HasFatalFailure());
    // The box wraps its text after "is".
    EXPECT_TRUE(std::regex_search(boxes, std::regex("\\[ERROR\\] /dev/sdv is *\u2502[^\n]*\n *\u2502 read-only")))
        << boxes;
    // The box names the reason too; blanks are dropped, so this check does not depend on where the
    // text wraps.
    EXPECT_NE(boxed_words(boxes).find("/dev/sdvnottested:cannotbeopenedforwriting:itisread-only."), std::string::npos)
        << boxes;
    session.quit_and_expect_clean_exit();
    guard.check();
}

// ---------------------------------------------------------------- full-screen confirmation

TEST_F(WriteSafety, CursesWritesOnlyAfterYesAndOnlyOnThatDisk)
{
    rig::TestDisk first(1 << 20), second(1 << 20);
    // Each disk gets its own pattern before the guard records it, so a zero-fill of the wrong one
    // shows.
    first.fill_pattern(41);
    second.fill_pattern(42);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", first.device(), first.size());   // device menu entry 1
    sandbox.add_disk("sdw", second.device(), second.size());  // device menu entry 0
    ContentGuard guard;
    guard.add("sdv", first.device(), first.size());
    guard.add("sdw", second.device(), second.size());

    CursesSession session(sandbox, program_env(), 100, 30);
    // Enter on the default No, then Escape, on sdw: back to the device menu,
    // nothing written.
    for (const std::vector<std::string> &answer : {std::vector<std::string>{"Enter"},
                                                   std::vector<std::string>{"Escape"}}) {
        session.start_action(0, 3);
        ASSERT_TRUE(session.wait_screen([](const Screen &x) { return x.has("Confirmation") && x.has("device sdw"); }, 10))
            << session.screen().text;
        session.keys(answer);
        // Waiting for the confirmation to disappear keeps the next round from sending its keys
        // into the old box.
        ASSERT_TRUE(session.wait_screen([](const Screen &s) { return s.has("Choose device") && !s.has("Confirmation"); },
                                        10))
            << session.screen().text;
        EXPECT_FALSE(session.screen().has("Write test of drive"));
        // Checked after each answer, so a write is pinned to the answer that caused it.
        guard.check();
    }
    // Yes on sdv: only sdv is zero-filled.
    session.start_action(1, 3);
    ASSERT_TRUE(session.wait_screen([](const Screen &x) { return x.has("Confirmation") && x.has("device sdv"); }, 10))
        << session.screen().text;
    // The box opens on No; Left moves to Yes before Enter accepts it.
    session.keys({"Left", "Enter"});
    Screen s;
    ASSERT_TRUE(session.wait_run_over(30, &s)) << s.text;
    EXPECT_TRUE(s.has("Write test of drive")) << s.text;
    EXPECT_TRUE(s.has("Completed.")) << s.text;
    ASSERT_TRUE(session.back_to_device_menu());
    session.quit_and_expect_clean_exit();
    // Only sdv is named as written; sdw must still hold its pattern.
    guard.check({"sdv"});
}

// ---------------------------------------------------------------- random streams

constexpr int kLanes = 4;             // sandboxes run side by side
constexpr int kStreamsPerLane = 750;  // 3000 streams in all
// A test run costs a second (the runner notices the end within one): keep
// them few, and let the rest of the streams be about the prompts.
constexpr int kReadRunsPerLane = 2;
// The two fixed streams of make_lane use one read and one write, which leaves one of each for the
// random streams. Over four lanes that makes at most 8 read and 8 write tests.
constexpr int kWriteRunsPerLane = 2;

// What vardo-cli must do with a stream, by its prompts: read as the
// reference reads, two disks (index 0 is sdw, the last listed; 1 is sdv).
struct Expected {
    // Failure is the default; only action 0 turns it into 0.
    int exit_status = 1;
    std::string last_line;
    int reads = 0, writes = 0;
    unsigned written = 0;  // bit 0 sdv, bit 1 sdw
    int declined = 0;      // confirmations answered with something other than y
};

// Translates a menu index into the driver's bit, which follows the order of its device arguments,
// sdv then sdw. A write on index 0 goes to sdw and gives mask 2, one on index 1 gives mask 1.
unsigned disk_bit(int index) { return index == 0 ? 2u : 1u; }

// Walks through the prompts until one of them ends the program. For "3 0 n 2 5" the write is
// declined, then action 2 meets index 5: exit status 1, last line "No device with index 5", no
// read and no write counted.
Expected expect_of(const std::string &stream)
{
    // Pointer and length are passed together, so a zero byte inside a stream counts as input and
    // does not end it.
    ReferenceInput in{reinterpret_cast<const uint8_t *>(stream.data()), stream.size()};
    Expected e;
    for (;;) {
        int action, index;
        if (!in.read_int(&action)) {
            e.last_line = "Wrong input for action index";
            return e;
        }
        if (action == 0) {
            e.exit_status = 0;
            e.last_line = "Exiting due to chosen action";
            return e;
        }
        if (!in.read_int(&index)) {
            e.last_line = "Wrong input for device index";
            return e;
        }
        // The index is checked before the action is looked at, so a bad index ends the run even
        // after an unknown action. With a good index, an action other than 2 or 3 changes no
        // counter and leads back to the action prompt: "7 1 0" exits with 0.
        if (index < 0 || index > 1) {
            e.last_line = "No device with index " + std::to_string(index);
            return e;
        }
        if (action == 2) {
            e.reads += 1;
        } else if (action == 3) {
            if (in.read_answer() == 'y') {
                e.writes += 1;
                // Two confirmed writes on one disk count twice in writes but set its bit once.
                e.written |= disk_bit(index);
            } else {
                e.declined += 1;
            }
        }
    }
}

// Draws everything from one seeded generator, so a lane's streams repeat from run to run with the
// same standard library. A change in the number or order of draws changes every stream that
// follows.
class StreamMaker {
public:
    explicit StreamMaker(unsigned seed) : rng_(seed) {}

    std::string stream()
    {
        // Out of 100 draws, about 2 give an empty stream, 2 give separators alone and the rest
        // give one to nine tokens.
        const int kind = pick(100);
        if (kind < 2)
            return "";
        if (kind < 4)
            return separator() + separator();
        std::string s;
        const int tokens = 1 + pick(9);
        for (int i = 0; i < tokens; ++i) {
            s += token();
            // About one token in twenty gets no separator and runs into the next: "3" and "1"
            // become 31.
            s += pick(100) < 5 ? "" : separator();
        }
        return s;
    }

private:
    // Gives 0 to n - 1, both included, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // Takes the array by reference so that its length is known. Entries are equally likely, and
    // repeating one raises its weight: "3" makes up three sevenths of in_range.
    template <size_t N>
    std::string one_of(const char *const (&list)[N]) { return list[pick(N)]; }
    std::string repeated(char c, int min, int max)
    {
        return std::string(min + pick(max - min + 1), c);
    }

    std::string separator()
    {
        // Together these hold the six characters that isspace accepts in the C locale.
        static const char *const list[] = {" ", "\n", "\n", "\t", "\r\n", "\n\n", "  ", "\v", "\f", " \n "};
        return one_of(list);
    }

    std::string token()
    {
        static const char *const in_range[] = {"0", "1", "1", "2", "3", "3", "3"};
        // Some entries are odd spellings of values within 0 to 3, such as "003" and "-0".
        static const char *const out_of_range[] = {"4",  "5",  "7",   "9",  "17", "100", "65536", "-1", "-2",
                                                   "-7", "-100", "+1", "+3", "00", "003", "+0",   "-0"};
        // Values at and past the limits of 32 and 64 bits. A reader that wrapped would take
        // 4294967296 for 0 and 4294967297 for 1, and so act on a number nobody typed.
        static const char *const huge[] = {"2147483647", "2147483648", "-2147483648", "-2147483649",
                                           "4294967296", "4294967297", "99999999999", "18446744073709551616"};
        static const char *const words[] = {"y", "n", "Y", "N", "yes", "no", "YES", "q", "x", "abc", "exit"};
        static const char *const junk[] = {"-", "+", "--1", "+-2", "0x10", "1e3", "3.5", "1,000", "\xc2\xbd",
                                           "\xc3\xa9", "\x01", "\x7f", "\xff\xfe", "#", "\\n", "%d%s%n"};
        // The limits below are cumulative: 40 in 100 tokens come from in_range, the next 12 from
        // out_of_range, the next 8 from huge, and so on. A changed limit also shifts the share of
        // the branch after it.
        const int k = pick(100);
        if (k < 40)
            return one_of(in_range);
        if (k < 52)
            return one_of(out_of_range);
        if (k < 60)
            return one_of(huge);
        // Eleven nines are already beyond a 32-bit int, so each length drawn here overflows one.
        if (k < 63)
            return (pick(2) ? "-" : "") + repeated('9', 11, 5000);
        // Leading zeros do not change the value, which stays 0 to 3 however long the token is.
        if (k < 65)
            return repeated('0', 5, 3000) + std::to_string(pick(4));
        if (k < 80)
            return one_of(words);
        if (k < 85) {
            std::string w;
            for (int n = 1 + pick(12); n > 0; --n)
                w += static_cast<char>(pick(2) ? 'a' + pick(26) : 'A' + pick(26));
            return w;
        }
        // The zero byte is built as a string of length one, since a C string in junk would end at
        // it. With 16 entries in junk, it is as likely as each of them.
        if (k < 95)
            return pick(17) == 0 ? std::string(1, '\0') : one_of(junk);
        // A long line of one character (a number, letters, or answers).
        static const char fill[] = {'a', 'y', '3', '1', ' ', 'Z'};
        return repeated(fill[pick(sizeof fill)], 1000, 100000);
    }

    std::mt19937 rng_;
};

// Entry k of expected belongs to entry k of streams, so they must grow together.
struct Lane {
    std::vector<std::string> streams;
    std::vector<Expected> expected;
};

// Random streams within the lane's budget of test runs, plus two built to
// reach a confirmed write and a read whatever the random draw gave.
Lane make_lane(int lane, unsigned seed)
{
    StreamMaker maker(seed);
    Lane l;
    int reads = 0, writes = 0;
    // Even lanes use index 0 and odd lanes index 1, so the confirmed writes reach both sdw and
    // sdv.
    const std::string index = lane % 2 ? "1" : "0";
    for (const std::string &s : {"3\n" + index + "\nyes\n", "\t2 " + index + "\r\n0\n"}) {
        l.streams.push_back(s);
        l.expected.push_back(expect_of(s));
        reads += l.expected.back().reads;
        writes += l.expected.back().writes;
    }
    while (static_cast<int>(l.streams.size()) < kStreamsPerLane) {
        std::string s = maker.stream();
        Expected e = expect_of(s);
        // A stream with more than one test run, or one that would exceed the lane's budget, is
        // dropped and another is drawn. Once the budget is spent only streams without a run get
        // in, and the lane still fills up to kStreamsPerLane.
        if (e.reads + e.writes > 1 || reads + e.reads > kReadRunsPerLane ||
            writes + e.writes > kWriteRunsPerLane)
            continue;
        reads += e.reads;
        writes += e.writes;
        l.streams.push_back(std::move(s));
        l.expected.push_back(e);
    }
    return l;
}

// Makes a stream printable for a failure message: a newline becomes \x0a, and after 120 bytes only
// the total length is given.
std::string shown(const std::string &s)
{
    std::string out;
    // Unsigned, so that bytes from 0x80 up print as two hex digits and not as a sign-extended
    // negative number.
    for (unsigned char c : s.substr(0, 120)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + (s.size() > 120 ? "... (" + std::to_string(s.size()) + " bytes)" : "");
}

struct Outcome {
    // The driver writes -1 or a real exit status, so a remaining -2 means that the field was never
    // read.
    int exit_status = -2, term_signal = 0, timed_out = 0;
    unsigned changed = 0, zeroed = 0;
    int reads = 0, writes = 0, asserted = 0;
    std::string last_line;
};

std::vector<Outcome> read_results(const std::string &path)
{
    std::vector<Outcome> outcomes;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        Outcome o;
        // The split is at the first bar, so a bar within the last line itself is kept.
        size_t bar = line.find('|');
        std::istringstream fields(line.substr(0, bar));
        size_t index;
        // The order must match the driver's result line. "5 0 0 0 2 2 0 1 0|Exiting due to chosen
        // action" is stream 5: exit 0, disk mask 2 both changed and zeroed, no read, one write, no
        // assertion.
        fields >> index >> o.exit_status >> o.term_signal >> o.timed_out >> o.changed >> o.zeroed >> o.reads >>
            o.writes >> o.asserted;
        o.last_line = bar == std::string::npos ? "" : line.substr(bar + 1);
        outcomes.push_back(o);
    }
    return outcomes;
}

TEST_F(WriteSafety, CliOnRandomTokenStreamsExitsAsPromptedAndWritesOnlyAfterY)
{
    rig::FakeSmartctl smartctl("=== fake SMART report ===\n");
    std::vector<std::string> env = program_env();
    env.push_back(smartctl.path_env());

    // Members are destroyed in reverse order, so the sandbox goes before the disks it was given.
    struct LaneRig {
        rig::TestDisk sdv{1 << 20}, sdw{1 << 20};
        rig::Sandbox sandbox;
        std::string streams, results;
        Lane lane;
    };
    std::vector<std::unique_ptr<LaneRig>> lanes;
    for (int i = 0; i < kLanes; ++i) {
        auto l = std::make_unique<LaneRig>();
        l->sdv.fill_pattern(100 + i);
        l->sdw.fill_pattern(200 + i);
        l->sandbox.add_disk("sdv", l->sdv.device(), l->sdv.size());
        l->sandbox.add_disk("sdw", l->sdw.device(), l->sdw.size());
        l->lane = make_lane(i, 5000 + i);
        l->streams = scratch_path("streams-" + std::to_string(i));
        l->results = l->streams + ".results";
        // Each stream is preceded by its length, so it may hold newlines and zero bytes itself:
        // "3\n0\nyes\n" is stored after "8\n". The file is closed at the end of this round, before
        // a driver reads it.
        std::ofstream out(l->streams, std::ios::binary);
        for (const std::string &s : l->lane.streams)
            out << s.size() << '\n' << s;
        lanes.push_back(std::move(l));
    }

    // The tasks refer to elements of lanes, which must not grow from here on. Declared after
    // lanes, the futures are destroyed first, and those from std::async wait for their tasks, so
    // an early exit leaves no task with a dangling lane.
    std::vector<std::future<rig::Result>> running;
    for (auto &l : lanes)
        running.push_back(std::async(std::launch::async, [&l, &env] {
            // The order of the two devices here defines the bits in disk_bit and
            // Expected::written.
            return rig::run(l->sandbox.command({stream_driver_path(), "--program", cli_path(), "--streams",
                                                l->streams, "--results", l->results, "--timeout", "30",
                                                "/dev/sdv", "/dev/sdw"}),
                            "", 280, env);
        }));

    int total = 0, exit0 = 0, exit1 = 0, writes = 0, reads = 0, declined = 0, failures = 0;
    for (int i = 0; i < kLanes; ++i) {
        rig::Result r = running[i].get();
        LaneRig &l = *lanes[i];
        EXPECT_EQ(r.exit_status, 0) << "lane " << i << ": " << r.err;
        std::vector<Outcome> outcomes = read_results(l.results);
        // A mismatch is recorded without ending the test, so the loop below stops at the shorter
        // of the two lists.
        EXPECT_EQ(outcomes.size(), l.lane.streams.size()) << "lane " << i;
        for (size_t k = 0; k < outcomes.size() && k < l.lane.streams.size(); ++k) {
            const Outcome &o = outcomes[k];
            const Expected &e = l.lane.expected[k];
            ++total;
            exit0 += o.exit_status == 0;
            exit1 += o.exit_status == 1;
            // These totals come from the predictions; the comparison below holds the read and
            // write counts against the real runs.
            writes += e.writes;
            reads += e.reads;
            declined += e.declined;
            // The driver restores the disks after each stream, so the masks speak of this stream
            // alone. Both must equal the predicted one: a confirmed disk is zero to its last byte,
            // and the other is untouched.
            const bool ok = !o.timed_out && o.term_signal == 0 && o.asserted == 0 &&
                            o.exit_status == e.exit_status && o.last_line == e.last_line &&
                            o.reads == e.reads && o.writes == e.writes && o.changed == e.written &&
                            o.zeroed == e.written;
            // Every failure is counted but only the first ten are described; the check after the
            // loops reports the full number.
            if (!ok && ++failures <= 10)
                ADD_FAILURE() << "lane " << i << " stream " << k << " \"" << shown(l.lane.streams[k])
                              << "\": exit " << o.exit_status << " (expected " << e.exit_status << ") signal "
                              << o.term_signal << (o.timed_out ? " timed out" : "") << ", last line \""
                              << o.last_line << "\" (expected \"" << e.last_line << "\"), runs " << o.reads
                              << "/" << o.writes << " (expected " << e.reads << "/" << e.writes
                              << "), disks changed " << o.changed << " zeroed " << o.zeroed << " (expected "
                              << e.written << ")";
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(exit0 + exit1, total) << "only exit statuses 0 and 1";
    std::printf("%d streams: %d exited 0, %d exited 1; %d read tests, %d confirmed and %d declined write tests\n",
                total, exit0, exit1, reads, writes, declined);
    RecordProperty("streams", total);
}

}  // namespace
}  // namespace fault
