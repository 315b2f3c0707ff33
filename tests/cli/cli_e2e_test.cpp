// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli end to end: the real binary, driven through its standard input
// inside the rig's sandbox, which shows it only loop devices made here.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rig.h"

namespace {

const char *const kMenu =
    "\nChoose action #:\n0) Exit\n1) Show SMART attributes\n2) Perform read test\n"
    "3) Perform 'write zeros' test\n";
const char *const kDevicePrompt = "Choose device by #:\n";
const double kRunTimeout = 30;

std::vector<std::string> cli(const rig::Sandbox &sandbox)
{
    return sandbox.command({VARDO_CLI_PATH});
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// Everything after the banner line: the banner's wording is the program's
// own, the rest is fixed.
std::string after_banner(const std::string &out)
{
    size_t nl = out.find('\n');
    return nl == std::string::npos ? std::string() : out.substr(nl + 1);
}

void expect_banner(const std::string &out)
{
    EXPECT_TRUE(std::regex_match(first_line(out), std::regex(R"(vardo-cli\b.*\brev\. [0-9]+(\.[0-9]+)*)")))
        << "banner: " << first_line(out);
}

struct BlockLine {
    unsigned long long index, total, micros;
    int err;
};

// The per-block lines of one run, in the order printed; `verb` is "read" or
// "written". Any other line that looks like a block line is a failure.
std::vector<BlockLine> block_lines(const std::string &out, const std::string &verb)
{
    const std::regex line_re("Block #([0-9]+) \\(total ([0-9]+)\\) " + verb +
                             " in ([0-9]+) mcs\\. Errno (-?[0-9]+)");
    std::vector<BlockLine> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Block #", 0) != 0)
            continue;
        std::smatch m;
        if (!std::regex_match(line, m, line_re)) {
            ADD_FAILURE() << "malformed block line: " << line;
            continue;
        }
        lines.push_back({std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoi(m[4])});
    }
    return lines;
}

// Blocks 1..last in order, each line naming the same total.
void expect_consecutive(const std::vector<BlockLine> &lines, unsigned long long last,
                        unsigned long long total)
{
    ASSERT_EQ(lines.size(), last);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].index, i + 1) << "line " << i;
        EXPECT_EQ(lines[i].total, total) << "line " << i;
    }
}

std::string describe(const rig::Result &r)
{
    std::ostringstream s;
    s << "exit " << r.exit_status << " signal " << r.term_signal << (r.timed_out ? " TIMED OUT" : "")
      << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
    return s.str();
}

// A block-device node whose major number no driver has registered, in a
// directory of its own: opening it fails with ENXIO, as for a disk that
// went away.
class DeadNode {
public:
    DeadNode()
    {
        char tmpl[] = "/tmp/vardo-cli-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        path_ = dir_ + "/dead";
        if (mknod(path_.c_str(), S_IFBLK | 0600, makedev(unregistered_block_major(), 0)) != 0)
            throw std::runtime_error("mknod " + path_ + " failed");
    }
    ~DeadNode()
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    DeadNode(const DeadNode &) = delete;
    DeadNode &operator=(const DeadNode &) = delete;
    const std::string &path() const { return path_; }

private:
    // From the majors reserved for local or experimental use.
    static unsigned unregistered_block_major()
    {
        std::ifstream devices("/proc/devices");
        std::set<unsigned> used;
        bool in_block = false;
        for (std::string line; std::getline(devices, line);) {
            if (line.rfind("Block devices:", 0) == 0)
                in_block = true;
            else if (in_block && !line.empty())
                used.insert(static_cast<unsigned>(std::stoul(line)));
        }
        for (unsigned major : {60u, 61u, 62u, 63u, 120u, 121u, 122u, 123u})
            if (!used.count(major))
                return major;
        throw std::runtime_error("no unregistered block major left");
    }

    std::string dir_, path_;
};

// Holds a disk open exclusively, as a mounted file system or a RAID does.
class ExclusiveHolder {
public:
    explicit ExclusiveHolder(const std::string &device) : fd_(open(device.c_str(), O_RDONLY | O_EXCL))
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + device + " exclusively");
    }
    ~ExclusiveHolder() { close(fd_); }
    ExclusiveHolder(const ExclusiveHolder &) = delete;
    ExclusiveHolder &operator=(const ExclusiveHolder &) = delete;

private:
    int fd_;
};

bool wait_until(const std::function<bool()> &done, double timeout_s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ------------------------------------------------------------------ disk list

TEST(CliDiskList, ShownAsTheLibraryBuildsIt)
{
    RIG_REQUIRE(false);
    rig::TestDisk a(1 << 20), b(2 << 20), c(3 << 20);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", a.device(), a.size(), "  Spaced  Model  ");
    sandbox.add_disk("sdw", b.device(), b.size(), std::nullopt);
    sandbox.add_disk("sdx", c.device(), c.size(), "");
    // Partitions and numbered devices are not whole disks; a 16 TiB line
    // needs the 64-bit capacity.
    sandbox.add_partitions_line("   8       81       1024 sdv1");
    sandbox.add_partitions_line("   7        0       4096 loop0");
    sandbox.add_partitions_line(" 259        0       4096 nvme0n1");
    sandbox.add_partitions_line(" 253        0       4096 dm-0");
    sandbox.add_partitions_line("   8       96 17179869184 sdy");
    sandbox.add_partitions_line("  11        0       1024 sr0");

    // A wrong action number is rejected only after a device is chosen.
    rig::Result r = rig::run(cli(sandbox), "7\n0\n0\n", kRunTimeout);
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    expect_banner(r.out);
    const std::string list =
        "#0: sdy  17592186044416 bytes\n"
        "#1: sdx  3145728 bytes\n"
        "#2: sdw  2097152 bytes\n"
        "#3: sdv   Spaced  Model   1048576 bytes\n";
    EXPECT_EQ(after_banner(r.out), std::string(kMenu) + list + kDevicePrompt + "Wrong action index\n" +
                                       kMenu + "Exiting due to chosen action\n");
    // Only the empty model file is an error; a missing one is silent.
    EXPECT_EQ(count_of(r.err, "[ERROR] outrageous error at scanning model name\n"), 1u) << r.err;
}

TEST(CliDiskList, NoWholeDiskMeansNoDevicesFound)
{
    RIG_REQUIRE(false);
    rig::Sandbox sandbox;
    sandbox.add_partitions_line("   8        1       1024 sda1");
    sandbox.add_partitions_line("   7        0       1024 loop0");
    rig::Result r = rig::run(cli(sandbox), "2 0\n", kRunTimeout);
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    expect_banner(r.out);
    EXPECT_EQ(after_banner(r.out), "No devices found\n");
}

// ------------------------------------------------------------------ exits

TEST(CliExit, EveryExitPathAndItsStatus)
{
    RIG_REQUIRE(false);
    rig::TestDisk disk(1 << 20);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const std::string list = "#0: sdv RIG TEST DISK 1048576 bytes\n";
    const std::string at_device = std::string(kMenu) + list + kDevicePrompt;

    struct Case {
        const char *input;
        int status;
        std::string output;  // everything after the banner
    };
    const Case cases[] = {
        {"", 1, std::string(kMenu) + "Wrong input for action index\n"},
        {"x\n", 1, std::string(kMenu) + "Wrong input for action index\n"},
        {"99999999999\n", 1, std::string(kMenu) + "Wrong input for action index\n"},
        {"-99999999999\n", 1, std::string(kMenu) + "Wrong input for action index\n"},
        {"0\n", 0, std::string(kMenu) + "Exiting due to chosen action\n"},
        {"  \n 0 2\n", 0, std::string(kMenu) + "Exiting due to chosen action\n"},
        {"2\n", 1, at_device + "Wrong input for device index\n"},
        {"1 abc\n", 1, at_device + "Wrong input for device index\n"},
        {"2\n99999999999\n", 1, at_device + "Wrong input for device index\n"},
        {"1\n-1\n", 1, at_device + "No device with index -1\n"},
        {"1 1\n", 1, at_device + "No device with index 1\n"},
        {"2 2147483647\n", 1, at_device + "No device with index 2147483647\n"},
        // the device is looked up before the action number is judged
        {"9 5\n", 1, at_device + "No device with index 5\n"},
        {"-4 0\n4 0\n0\n", 0,
         at_device + "Wrong action index\n" + at_device + "Wrong action index\n" + kMenu +
             "Exiting due to chosen action\n"},
        {"4 0\nx\n", 1, at_device + "Wrong action index\n" + kMenu + "Wrong input for action index\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("input \"") + c.input + "\"");
        rig::Result r = rig::run(cli(sandbox), c.input, kRunTimeout);
        EXPECT_EQ(r.exit_status, c.status) << describe(r);
        expect_banner(r.out);
        EXPECT_EQ(after_banner(r.out), c.output);
    }
}

// ------------------------------------------------------------------ read test

TEST(CliReadTest, FaultyDiskOneLinePerBlockErrnoOnBadBlocksSlowBlockTimed)
{
    RIG_REQUIRE(true);
    // 32 whole blocks and a partial 33rd one, which is bad.
    const uint64_t size = 32 * rig::kBlock + 4096;
    const unsigned slow_ms = 250;
    rig::FaultyDisk disk(size, {{5, 6}, {32, 32}}, {{20, 20, slow_ms}});
    disk.fill_pattern(7);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), size);

    // Action and device on one line.
    rig::Result r = rig::run(cli(sandbox), "2 0\n0\n", kRunTimeout);
    ASSERT_EQ(r.exit_status, 0) << describe(r);

    const std::string header = "Performing read-test of 'sdv' with block size of 65536 bytes\n";
    ASSERT_EQ(count_of(r.out, header), 1u) << r.out;
    const size_t header_at = r.out.find(header);
    EXPECT_LT(header_at, r.out.find("Block #")) << "header after the first block line";
    EXPECT_EQ(r.out.find(kDevicePrompt) + std::string(kDevicePrompt).size(), header_at)
        << "something between the device prompt and the header";

    std::vector<BlockLine> lines = block_lines(r.out, "read");
    expect_consecutive(lines, 33, 33);
    const std::set<unsigned long long> bad = {6, 7, 33};  // 1-based, as printed
    for (const BlockLine &l : lines) {
        SCOPED_TRACE("block " + std::to_string(l.index));
        EXPECT_EQ(l.err, bad.count(l.index) ? 5 : 0);
        if (l.index == 21) {
            EXPECT_GE(l.micros, slow_ms * 1000ull);
        }
    }
    // The last block line is followed by the menu and then the exit.
    EXPECT_TRUE(ends_with(r.out, "Block #33 (total 33) read in " + std::to_string(lines.back().micros) +
                                     " mcs. Errno 5\n" + kMenu + "Exiting due to chosen action\n"))
        << r.out;
}

TEST(CliReadTest, DiskThatCannotBeTestedIsReportedAndTheMenuComesBack)
{
    RIG_REQUIRE(false);
    DeadNode dead;
    rig::TestDisk spare(1 << 20);
    rig::Sandbox sandbox;
    // Listed last to first: #0 has no node, #1 is a real disk listed with
    // 0 blocks, which has nothing to test (and a run over it would have no
    // block limit), #2 is a node that no driver answers.
    sandbox.add_disk("sdu", dead.path(), 1 << 20);
    sandbox.add_disk("sdw", spare.device(), 0);
    sandbox.add_partitions_line("   8       80       1024 sdq");

    struct Case {
        const char *input;
        std::string err;  // the library's own words on standard error
    };
    const Case cases[] = {
        {"2 2\n0\n", "[FATAL] open /dev/sdu fail\n"},
        {"3 2\ny\n0\n", "[FATAL] open /dev/sdu fail\n"},
        {"2 0\n0\n", "[FATAL] open /dev/sdq fail\n"},
        {"2 1\n0\n", "/dev/sdw has capacity 0"},
        {"3 1\ny\n0\n", "/dev/sdw has capacity 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("input \"") + c.input + "\"");
        rig::Result r = rig::run(cli(sandbox), c.input, 10);
        ASSERT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(ends_with(r.out, "Action init fail\n" + std::string(kMenu) +
                                         "Exiting due to chosen action\n"))
            << r.out;
        EXPECT_EQ(r.out.find("Block #"), std::string::npos) << r.out;
    }
}

// A stack limit that no thread's stack can be mapped for: the main thread
// runs, the disk's worker cannot be started, and the prompts say so in
// their documented line, then which disk and why, and the menu comes back.
TEST(CliReadTest, WorkerThatCannotBeStartedIsSaidAndTheMenuComesBack)
{
    RIG_REQUIRE(false);
    rig::TestDisk disk(1 << 20);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const std::vector<std::string> huge_stacks = sandbox.command(
        {"/bin/sh", "-c", "ulimit -s 34359738368 && exec \"$0\"", VARDO_CLI_PATH});
    rig::Result r = rig::run(huge_stacks, "2 0\n0\n", kRunTimeout);
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    const std::string said = "Choose device by #:\ndp_action_perform_loop_detached fail\n"
                             "/dev/sdv not tested: no worker thread could be started (";
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_TRUE(ends_with(r.out, std::string(kMenu) + "Exiting due to chosen action\n")) << r.out;
    EXPECT_EQ(r.out.find("Block #"), std::string::npos) << r.out;
}

// ------------------------------------------------------------------ interrupt

TEST(CliInterrupt, TerminationSignalStopsTheRunNotTheProgram)
{
    RIG_REQUIRE(true);
    const uint64_t blocks = 32;
    rig::FaultyDisk disk(blocks * rig::kBlock, {}, {{0, blocks - 1, 100}});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());

    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(std::string("signal ") + strsignal(sig));
        rig::Child child(cli(sandbox));
        child.write_stdin("2 0\n");
        ASSERT_TRUE(child.wait_for_stdout_regex("^Block #2 ", 10)) << child.stdout_text();
        child.signal(sig);

        // The menu comes back well before the remaining blocks could be read.
        ASSERT_TRUE(wait_until([&] { return count_of(child.stdout_text(), kMenu) == 2; }, 2))
            << child.stdout_text() << child.stderr_text();
        const std::string out = child.stdout_text();
        std::vector<BlockLine> lines = block_lines(out, "read");
        ASSERT_GE(lines.size(), 2u);
        EXPECT_LT(lines.size(), blocks);
        expect_consecutive(lines, lines.size(), blocks);
        EXPECT_TRUE(ends_with(out, std::string(" mcs. Errno 0\n") + kMenu)) << out;
        // No block line after the menu: the worker has stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(child.stdout_text(), out);
        EXPECT_TRUE(rig::loop_detaches(disk.device())) << "the disk is still open";

        child.write_stdin("0\n");
        int status = -1, term = -1;
        ASSERT_TRUE(child.wait_exit(10, &status, &term));
        EXPECT_EQ(term, 0);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(ends_with(child.stdout_text(), std::string(kMenu) + "Exiting due to chosen action\n"));
    }
}

// The first signal is taken; a second one that comes while the block in
// progress finishes stays pending and ends the process once the run is over.
TEST(CliInterrupt, SecondSignalWhileTheBlockFinishesEndsTheProcess)
{
    RIG_REQUIRE(true);
    const uint64_t blocks = 16;
    const unsigned slow_ms = 300;
    rig::FaultyDisk disk(blocks * rig::kBlock, {}, {{0, blocks - 1, slow_ms}});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());

    rig::Child child(cli(sandbox));
    child.write_stdin("2 0\n0\n");
    // Block 2 has just started and takes slow_ms.
    ASSERT_TRUE(child.wait_for_stdout_regex("^Block #1 ", 10)) << child.stdout_text();
    child.signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child.signal(SIGINT);

    int status = -1, term = -1;
    ASSERT_TRUE(child.wait_exit(10, &status, &term));
    EXPECT_EQ(term, SIGINT) << child.stdout_text();
    const std::string out = child.stdout_text();
    std::vector<BlockLine> lines = block_lines(out, "read");
    ASSERT_GE(lines.size(), 2u) << "the block in progress was not completed and printed";
    EXPECT_LT(lines.size(), blocks);
    expect_consecutive(lines, lines.size(), blocks);
    EXPECT_EQ(count_of(out, kMenu), 1u) << out;
}

// The end of a run brings the menu back at once: a runner that waited out
// its one-second slice would take a second. The margin is wide; the figure
// is in bench/README.md.
TEST(CliReadTest, ShortTestIsBackAtTheMenuWellUnderASecond)
{
    RIG_REQUIRE(false);
    rig::TestDisk disk(16 * rig::kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());

    rig::Child child(cli(sandbox));
    ASSERT_TRUE(child.wait_for_stdout(kMenu, 10)) << child.stdout_text();
    const auto t0 = std::chrono::steady_clock::now();
    child.write_stdin("2 0\n");
    ASSERT_TRUE(wait_until([&] { return count_of(child.stdout_text(), kMenu) == 2; }, 10))
        << child.stdout_text() << child.stderr_text();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    expect_consecutive(block_lines(child.stdout_text(), "read"), 16, 16);
    EXPECT_LT(seconds, 0.5);
    RecordProperty("choice_to_menu_ms", static_cast<int>(seconds * 1000));

    child.write_stdin("0\n");
    int status = -1, term = -1;
    ASSERT_TRUE(child.wait_exit(10, &status, &term));
    EXPECT_EQ(status, 0);
}

// ------------------------------------------------------------------ write test

TEST(CliWriteTest, OnlyLowerCaseYWritesAndThenEveryByteIsZero)
{
    RIG_REQUIRE(false);
    // 16 whole blocks and a partial 17th of three sectors.
    const uint64_t size = 16 * rig::kBlock + 3 * 512;
    rig::TestDisk disk(size);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), size);
    const std::string warning =
        "This will destroy all data on device sdv (RIG TEST DISK). Are you sure? (y/n)\n";
    const std::string header = "Performing 'write zeros' test of 'sdv' with block size of 65536 bytes\n";

    struct Case {
        const char *input;
        bool writes;
        int status;
        const char *last;  // what ends the session
    };
    const Case cases[] = {
        {"3 0\nn\n0\n", false, 0, "Exiting due to chosen action\n"},
        {"3 0\nY\n0\n", false, 0, "Exiting due to chosen action\n"},
        {"3 0\nN\n0\n", false, 0, "Exiting due to chosen action\n"},
        {"3 0\n1\n0\n", false, 0, "Exiting due to chosen action\n"},
        {"3 0\nno\n", false, 1, "Wrong input for action index\n"},
        // end of input answers n
        {"3 0\n", false, 1, "Wrong input for action index\n"},
        {"3 0 y 0\n", true, 0, "Exiting due to chosen action\n"},
        {"3\n0\n\n  y\n0\n", true, 0, "Exiting due to chosen action\n"},
        // the rest of "yes" is read as the next action number
        {"3 0\nyes\n0\n", true, 1, "Wrong input for action index\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("input \"") + c.input + "\"");
        disk.fill_pattern(42);
        const std::string before = rig::checksum(disk.device(), size);
        ASSERT_FALSE(rig::all_zero(disk.device(), size));

        rig::Result r = rig::run(cli(sandbox), c.input, kRunTimeout);
        EXPECT_EQ(r.exit_status, c.status) << describe(r);
        ASSERT_EQ(count_of(r.out, warning), 1u) << r.out;
        const std::string after_warning = r.out.substr(r.out.find(warning) + warning.size());
        if (c.writes) {
            EXPECT_TRUE(rig::all_zero(disk.device(), size));
            EXPECT_EQ(after_warning.rfind(header, 0), 0u) << after_warning;
            std::vector<BlockLine> lines = block_lines(r.out, "written");
            expect_consecutive(lines, 17, 17);
            for (const BlockLine &l : lines)
                EXPECT_EQ(l.err, 0) << "block " << l.index;
        } else {
            EXPECT_EQ(rig::checksum(disk.device(), size), before);
            EXPECT_EQ(r.out.find("Block #"), std::string::npos);
            EXPECT_EQ(r.out.find("Performing"), std::string::npos);
            // Back to the menu silently.
            EXPECT_EQ(after_warning.rfind(kMenu, 0), 0u) << after_warning;
        }
        EXPECT_TRUE(ends_with(r.out, std::string(kMenu) + c.last)) << r.out;
    }
}

// 1 MiB and one sector: /proc/partitions lists it in KiB as 1 MiB, the
// menu shows that, and both tests still cover the last sector.
TEST(CliWriteTest, TheLastSectorOfADiskListed512BytesShortIsReadAndZeroed)
{
    RIG_REQUIRE(false);
    const uint64_t size = (1 << 20) + 512;
    rig::TestDisk disk(size);
    disk.fill_pattern(77);
    ASSERT_FALSE(rig::all_zero(disk.backing_file(), size));
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), size);
    rig::Result r = rig::run(cli(sandbox), "2 0\n3 0\ny\n0\n", kRunTimeout);
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find("#0: sdv RIG TEST DISK 1048576 bytes\n"), std::string::npos) << r.out;
    const size_t write_at = r.out.find("Performing 'write zeros'");
    ASSERT_NE(write_at, std::string::npos) << r.out;
    std::vector<BlockLine> read = block_lines(r.out.substr(0, write_at), "read");
    expect_consecutive(read, 17, 17);
    std::vector<BlockLine> written = block_lines(r.out.substr(write_at), "written");
    expect_consecutive(written, 17, 17);
    for (const BlockLine &l : written)
        EXPECT_EQ(l.err, 0) << "block " << l.index;
    // The marker: the pattern's last sector, now zero like the rest.
    EXPECT_TRUE(rig::all_zero(disk.backing_file(), size));
}

TEST(CliWriteTest, DiskHeldExclusivelyIsRefusedUntouched)
{
    RIG_REQUIRE(false);
    const uint64_t size = 1 << 20;
    rig::TestDisk disk(size);
    disk.fill_pattern(3);
    const std::string before = rig::checksum(disk.device(), size);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), size);

    rig::Result r;
    {
        ExclusiveHolder holder(disk.device());
        r = rig::run(cli(sandbox), "3 0\ny\n0\n", kRunTimeout);
    }
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.err.find("[FATAL] open /dev/sdv fail\n"), std::string::npos) << r.err;
    EXPECT_TRUE(ends_with(r.out, "Are you sure? (y/n)\nAction init fail\n" + std::string(kMenu) +
                                     "Exiting due to chosen action\n"))
        << r.out;
    EXPECT_EQ(rig::checksum(disk.device(), size), before);
}

// ------------------------------------------------------------------ SMART

TEST(CliSmart, StandInSmartctlOutputShownUnchanged)
{
    RIG_REQUIRE(false);
    rig::TestDisk disk(1 << 20);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const std::string at_device = std::string(kMenu) + "#0: sdv RIG TEST DISK 1048576 bytes\n" + kDevicePrompt;

    std::string long_report;
    for (int i = 0; i < 300; ++i)
        long_report += "ID# " + std::to_string(i) + " ATTRIBUTE_NAME  0x0033   100   100   010\n";
    ASSERT_GT(long_report.size(), 4096u);

    // More than the bound: its first 8 MiB are shown, and that it was cut.
    const std::string flood(9u << 20, 'y');

    struct Case {
        std::string report;
        int smartctl_status;
        std::string shown;  // between the device prompt and the next menu
        std::string said = "";  // on standard error
    };
    const Case cases[] = {
        {"=== START OF INFORMATION SECTION ===\nDevice Model:     FAKE\n\n  5 Reallocated_Sector_Ct 0\n", 0,
         "=== START OF INFORMATION SECTION ===\nDevice Model:     FAKE\n\n  5 Reallocated_Sector_Ct 0\n\n"},
        // smartctl's exit status is a bit mask of findings; the text counts
        {"abc", 4, "abc\n"},
        {long_report, 0, long_report + "\n"},
        // nothing on standard output: nothing shown
        {"", 0, ""},
        {"", 2, ""},
        {flood, 0, flood.substr(0, 8u << 20) + "\n",
         "/dev/sdv: smartctl's report was cut after its first 8 MiB\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("report of " + std::to_string(c.report.size()) + " bytes, status " +
                     std::to_string(c.smartctl_status));
        rig::FakeSmartctl smartctl(c.report, c.smartctl_status);
        rig::Result r = rig::run(cli(sandbox), "1 0\n0\n", kRunTimeout, {smartctl.path_env()});
        ASSERT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_TRUE(after_banner(r.out) == at_device + c.shown + kMenu + "Exiting due to chosen action\n")
            << after_banner(r.out).substr(0, 4096);
        EXPECT_EQ(r.err, c.said);
        EXPECT_EQ(smartctl.recorded_args(), (std::vector<std::string>{"-A", "-i", "/dev/sdv"}));
        // The program's main thread runs at real-time priority; smartctl not.
        EXPECT_NE(smartctl.scheduling().find("SCHED_OTHER"), std::string::npos) << smartctl.scheduling();
    }
}

}  // namespace
