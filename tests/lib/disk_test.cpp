// SPDX-License-Identifier: GPL-2.0-or-later
// readtest and zerofill over loop devices made by the test rig: block
// counts, partial last blocks, bad blocks, a disk that vanishes, every byte
// zero after zerofill, and the refusal to write to a disk in use.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "blkio.h"

#include "disk_support.h"
#include "rig.h"
#include "builtin_actions.h"

using libtest::LibTest;
using libtest::logged;
using libtest::logged_containing;
using libtest::RunOptions;
using libtest::RunRecord;
using rig::kBlock;

namespace {

// Every block was reported in order and the run ended by its limit.
void expect_whole_walk(const RunRecord &run, uint64_t capacity)
{
    // Rounds up so that a partial last block counts: 4 * kBlock + 512 bytes make 5 blocks.
    uint64_t blocks = (capacity + kBlock - 1) / kBlock;
    EXPECT_EQ(run.open_result, 0);
    EXPECT_EQ(run.loop_result, 0);
    EXPECT_EQ(run.finished, 1);
    EXPECT_EQ(run.blk_size, kBlock);
    EXPECT_EQ(run.blks_total, blocks);
    EXPECT_EQ(run.performs_total, blocks);
    EXPECT_EQ(run.performs_executed, blocks);
    // The loop below indexes up to the expected count, so a shorter record has to stop here.
    ASSERT_EQ(run.blocks.size(), blocks);
    for (uint64_t i = 0; i < blocks; ++i)
        EXPECT_EQ(run.blocks[i].blk_index, i + 1) << "block " << i;
}

class DiskTest : public LibTest {
protected:
    void SetUp() override
    {
        RIG_REQUIRE(false);
        LibTest::SetUp();
    }
};

// The tests that inject faults through rig::FaultyDisk; they ask RIG_REQUIRE for more than the
// plain loop disks of DiskTest do.
class FaultyDiskTest : public LibTest {
protected:
    void SetUp() override
    {
        RIG_REQUIRE(true);
        LibTest::SetUp();
    }
};

class BlockCountTest : public DiskTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(BlockCountTest, ReadtestWalksEveryBlockThePartialLastIncluded)
{
    const uint64_t capacity = GetParam();
    rig::TestDisk disk(capacity);
    disk.fill_pattern(11);
    // Read from the backing file, not through the device, so the expected bytes do not come by the
    // path under test.
    const std::string content = libtest::read_file(disk.backing_file(), capacity);
    RunOptions options;
    options.content = &content;
    RunRecord run = libtest::run_action("readtest", disk.device(), capacity, options);
    expect_whole_walk(run, capacity);
    for (size_t i = 0; i < run.blocks.size(); ++i) {
        EXPECT_EQ(run.blocks[i].error, 0) << "block " << i;
        EXPECT_TRUE(run.blocks[i].content_ok) << "block " << i;
    }
    EXPECT_TRUE(libtest::log_lines().empty()) << libtest::log_dump();
}

// Four whole blocks, a last block of one sector, a last block one sector short of full, and a disk
// smaller than one block, which still counts as 1.
INSTANTIATE_TEST_SUITE_P(Capacities, BlockCountTest,
                         ::testing::Values(4 * kBlock, 4 * kBlock + 512, 5 * kBlock - 512, 512));

TEST_F(FaultyDiskTest, ReadtestRecordsABadPartialLastBlockAndEndsByTheLimit)
{
    const uint64_t capacity = 8 * kBlock + 4096;
    // Bad ranges are first and last block, both included and counted from 0: {8, 8} is the ninth
    // block, here the partial one of 4096 bytes.
    rig::FaultyDisk disk(capacity, {{8, 8}}, {});
    RunRecord run = libtest::run_action("readtest", disk.device(), capacity);
    expect_whole_walk(run, capacity);
    ASSERT_EQ(run.blocks.size(), 9u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(run.blocks[i].error, 0) << "block " << i;
    EXPECT_EQ(run.blocks[8].error, EIO);
}

struct DisappearCase {
    const char *name;
    bool kill_server;
};
// GoogleTest finds this by argument lookup and prints the case's name where it would otherwise
// dump the struct's bytes.
void PrintTo(const DisappearCase &c, std::ostream *out) { *out << c.name; }

class DisappearTest : public FaultyDiskTest, public ::testing::WithParamInterface<DisappearCase> {};

TEST_P(DisappearTest, ReadtestGoesOnToTheLastBlockAfterTheDiskIsGone)
{
    const uint64_t capacity = 24 * kBlock;
    rig::FaultyDisk disk(capacity, {}, {});
    RunOptions options;
    options.after_block = 9;
    // Runs inside the progress callback, once block 9 is recorded: blocks 0 to 9 are good and 10
    // to 23 meet a disk that is gone.
    options.then = [&disk] {
        if (GetParam().kill_server)
            disk.kill_server();
        else
            disk.vanish();
    };
    RunRecord run = libtest::run_action("readtest", disk.device(), capacity, options);
    // The loss of the disk is expected to show only in the blocks' own errors: the loop still
    // returns 0 and counts all 24 blocks.
    expect_whole_walk(run, capacity);
    ASSERT_EQ(run.blocks.size(), 24u);
    for (size_t i = 0; i < 24; ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        if (i <= 9)
            EXPECT_EQ(run.blocks[i].error, 0);
        else
            EXPECT_EQ(run.blocks[i].error, EIO);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, DisappearTest,
                         ::testing::Values(DisappearCase{"Vanishes", false},
                                           DisappearCase{"ServerKilled", true}),
                         [](const auto &info) { return std::string(info.param.name); });

class ZerofillTest : public DiskTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(ZerofillTest, LeavesEveryByteZero)
{
    const uint64_t capacity = GetParam();
    rig::TestDisk disk(capacity);
    disk.fill_pattern(23);
    // Without this a disk that was zero from the start would pass, even if zerofill wrote nothing.
    ASSERT_FALSE(rig::all_zero(disk.device(), capacity));
    RunRecord run = libtest::run_action("zerofill", disk.device(), capacity);
    expect_whole_walk(run, capacity);
    for (size_t i = 0; i < run.blocks.size(); ++i)
        EXPECT_EQ(run.blocks[i].error, 0) << "block " << i;
    EXPECT_TRUE(rig::all_zero(disk.device(), capacity));
    // Zeros read through the device alone would not show that they reached the file behind it.
    EXPECT_TRUE(rig::all_zero(disk.backing_file(), capacity));
}

INSTANTIATE_TEST_SUITE_P(Capacities, ZerofillTest,
                         ::testing::Values(16 * kBlock, 16 * kBlock + 4096));

TEST_F(FaultyDiskTest, ZerofillGoesOnPastBlocksThatRefuseTheWrite)
{
    const uint64_t capacity = 16 * kBlock;
    rig::FaultyDisk disk(capacity, {{3, 4}}, {});
    disk.fill_pattern(5);
    // Taken after the fill and from the backing file, so a refused block can be shown to keep its
    // bytes, whatever the fill left there.
    const std::string before = libtest::read_file(disk.backing_file(), capacity);
    RunRecord run = libtest::run_action("zerofill", disk.device(), capacity);
    expect_whole_walk(run, capacity);
    const std::string after = libtest::read_file(disk.backing_file(), capacity);
    for (uint64_t i = 0; i < 16; ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        std::string block = after.substr(i * kBlock, kBlock);
        // The refused blocks must fail and stay as they were, and blocks 5 to 15 show that the
        // writes after them landed at their own offsets.
        if (i == 3 || i == 4) {
            EXPECT_EQ(run.blocks[i].error, EIO);
            EXPECT_EQ(block, before.substr(i * kBlock, kBlock));
        } else {
            EXPECT_EQ(run.blocks[i].error, 0);
            EXPECT_EQ(block, std::string(kBlock, '\0'));
        }
    }
}

// Holds the device open exclusively, as a mounted file system or RAID does.
class ExclusiveHold {
public:
    // On a Linux block device O_EXCL without O_CREAT claims the device and fails with EBUSY if
    // another holder has claimed it. Read access is enough for the claim.
    explicit ExclusiveHold(const std::string &device)
        : fd_(::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC)) {}
    ~ExclusiveHold()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The constructor does not throw, so a test has to ask here before it relies on the hold.
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

TEST_F(DiskTest, ZerofillRefusesADiskHeldExclusivelyAndWritesNothing)
{
    const uint64_t capacity = 8 * kBlock;
    rig::TestDisk disk(capacity);
    disk.fill_pattern(3);
    // Taken before the refused run, to be compared after it: an open that fails must leave the
    // content unchanged.
    const std::string sum = rig::checksum(disk.device(), capacity);
    {
        // The inner scope ends the hold, so that the second zerofill below finds the disk free.
        ExclusiveHold hold(disk.device());
        ASSERT_TRUE(hold.held()) << "cannot hold " << disk.device();
        RunRecord run = libtest::run_action("zerofill", disk.device(), capacity);
        EXPECT_EQ(run.open_result, 1);
        EXPECT_TRUE(run.blocks.empty());
        EXPECT_TRUE(logged(DP_LOG_FATAL, "open " + disk.device() + " fail\n"))
            << libtest::log_dump();
        EXPECT_EQ(logged_containing(DP_LOG_ERROR, disk.device()), 1) << libtest::log_dump();
    }
    EXPECT_EQ(rig::checksum(disk.device(), capacity), sum);
    // Released, the same disk is accepted.
    libtest::log_clear();
    RunRecord run = libtest::run_action("zerofill", disk.device(), capacity);
    EXPECT_EQ(run.open_result, 0) << libtest::log_dump();
    EXPECT_TRUE(rig::all_zero(disk.device(), capacity));
}

TEST_F(DiskTest, ReadtestReadsADiskHeldExclusively)
{
    const uint64_t capacity = 8 * kBlock;
    rig::TestDisk disk(capacity);
    // An exclusive claim shuts out other exclusive opens, not plain ones, so a read test can run
    // beside it.
    ExclusiveHold hold(disk.device());
    ASSERT_TRUE(hold.held()) << "cannot hold " << disk.device();
    RunRecord run = libtest::run_action("readtest", disk.device(), capacity);
    expect_whole_walk(run, capacity);
    EXPECT_TRUE(libtest::log_lines().empty()) << libtest::log_dump();
}

// In a child with its own mount namespace, so that the mount cannot outlive
// the test: mounts the disk, then tries both tests on it. Exit status 0 when
// zerofill was refused as busy and readtest opened.
[[noreturn]] void try_tests_on_mounted(const std::string &device, const std::string &mountpoint)
{
    // A new namespace starts as a copy whose mounts may still propagate to the parent's. Making
    // the whole tree private first keeps the ext4 mount below inside the child.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(10);
    if (mount(device.c_str(), mountpoint.c_str(), "ext4", 0, nullptr) != 0)
        _exit(11);
    // The forked child starts with a copy of the parent's state; clearing the log leaves only its
    // own lines to be counted.
    libtest::log_clear();
    int status = 0;
    RunRecord zero = libtest::run_action("zerofill", device, 8 * kBlock);
    if (zero.open_result != 1)
        status = 20;
    else if (!logged(DP_LOG_FATAL, "open " + device + " fail\n"))
        status = 21;
    else if (logged_containing(DP_LOG_ERROR, device) != 1)
        status = 22;
    // Readtest is tried only after zerofill was refused as expected, so the status keeps the first
    // failure.
    if (status == 0) {
        DP_ActionCtx *ctx = nullptr;
        libtest::OwnedDev dev(device, 8 * kBlock);
        if (dp_action_open(&dp_readtest, dev.get(), &ctx) != 0)
            status = 30;
        else
            dp_action_close(ctx);
    }
    umount2(mountpoint.c_str(), 0);
    // _exit skips destructors and exit handlers: the disk and the mount point in the copied frames
    // belong to the parent, which still needs them.
    _exit(status);
}

TEST_F(DiskTest, ZerofillRefusesAMountedDisk)
{
    const uint64_t capacity = 8 << 20;
    rig::TestDisk disk(capacity);
    rig::Result mkfs = rig::run({"mkfs.ext4", "-q", "-F", disk.device()}, "", 30);
    // Only a missing program skips the test; any other mkfs failure is caught by the assertion
    // below.
    if (mkfs.exit_status != 0 && mkfs.err.find("not found") != std::string::npos)
        GTEST_SKIP() << "no mkfs.ext4";
    ASSERT_EQ(mkfs.exit_status, 0) << mkfs.err;
    libtest::TempDir mountpoint;

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never returns from this call, so the rest of the test runs in the parent alone.
    if (child == 0)
        try_tests_on_mounted(disk.device(), mountpoint.path());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit; a child killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10/11: cannot mount; 20: zerofill opened; 21: no FATAL line; 22: no ERROR line "
           "naming the disk; 30: readtest refused";
}

}  // namespace

// ------------------------------------------------------------------ the open device

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    // Streamed to the end and not sized beforehand, because files under /proc report a size of 0.
    text << in.rdbuf();
    return text.str();
}

// The flags of descriptor fd as the kernel keeps them (octal "flags:" line
// of /proc/self/fdinfo).
int open_flags_of(int fd)
{
    const std::string info = read_text("/proc/self/fdinfo/" + std::to_string(fd));
    const size_t at = info.find("flags:");
    if (at == std::string::npos)
        return -1;
    // The 6 steps over "flags:", and stol skips the blanks before the octal number. The -1
    // returned above has both access mode bits set, so it matches neither O_RDONLY nor O_WRONLY in
    // the test below.
    return static_cast<int>(std::stol(info.substr(at + 6), nullptr, 8));
}

struct FlagsCase {
    const char *action;
    // Compared under O_ACCMODE: O_RDONLY is 0, so it cannot be tested as a bit.
    int access_mode;
};

// Without synchronous data a write's time would be the drive's cache's,
// without direct I/O a read's the page cache's: nothing else shows it.
TEST_F(DiskTest, BothTestsOpenTheDiskForDirectSynchronousIOWithoutAccessTimes)
{
    const FlagsCase cases[] = {{"readtest", O_RDONLY}, {"zerofill", O_WRONLY}};
    rig::TestDisk disk(4 * kBlock);
    for (const FlagsCase &c : cases) {
        SCOPED_TRACE(c.action);
        libtest::OwnedDev dev(disk.device(), disk.size());
        DP_ActionCtx *ctx = nullptr;
        ASSERT_EQ(dp_action_open(libtest::builtin_action(c.action), dev.get(), &ctx), 0)
            << libtest::log_dump();
        // Read while the context is open, since closing it ends the descriptor's entry in /proc.
        const int flags = open_flags_of(static_cast<blkio_priv *>(ctx->priv)->fd);
        dp_action_close(ctx);
        EXPECT_EQ(flags & O_ACCMODE, c.access_mode);
        // Each flag is compared with its own value and not just tested for nonzero, as a flag may
        // be 0 on some platforms, as O_LARGEFILE is in glibc on x86-64.
        for (int wanted : {O_DIRECT, O_DSYNC, O_NOATIME, O_LARGEFILE})
            EXPECT_EQ(flags & wanted, wanted) << std::oct << "flags 0" << flags << " lack 0" << wanted;
    }
}

// /proc/partitions lists sizes in KiB: a disk of 1 MiB + 512 bytes is
// listed as 1 MiB, and its last sector must still be read and zeroed.
TEST_F(DiskTest, TheLastSectorOfAnOddSizedDiskIsReadAndZeroed)
{
    const uint64_t real = (1 << 20) + 512, listed = 1 << 20;
    rig::TestDisk disk(real);
    disk.fill_pattern(31);
    const std::string content = libtest::read_file(disk.backing_file(), real);
    RunOptions options;
    options.content = &content;
    // The run is told the listed size but checked against the real one, so the action has to take
    // the size from the device itself.
    RunRecord read = libtest::run_action("readtest", disk.device(), listed, options);
    expect_whole_walk(read, real);
    // 16 whole blocks make 1 MiB, and block 16 holds the last 512 bytes.
    ASSERT_EQ(read.blocks.size(), 17u);
    EXPECT_EQ(read.blocks[16].error, 0);
    EXPECT_TRUE(read.blocks[16].content_ok);

    // Shows that the pattern is still there after the read, so the zeros found below are
    // zerofill's.
    ASSERT_FALSE(rig::all_zero(disk.backing_file(), real));
    RunRecord zero = libtest::run_action("zerofill", disk.device(), listed);
    expect_whole_walk(zero, real);
    EXPECT_EQ(zero.blocks[16].error, 0);
    EXPECT_TRUE(rig::all_zero(disk.backing_file(), real));
    EXPECT_TRUE(libtest::log_lines().empty()) << libtest::log_dump();
}

// The loop device's size follows its backing file at LOOP_SET_CAPACITY.
void resize_disk(const rig::TestDisk &disk, uint64_t bytes)
{
    // The file is resized first, because losetup -c makes the loop device take over the size its
    // file has at that moment.
    ASSERT_EQ(truncate(disk.backing_file().c_str(), static_cast<off_t>(bytes)), 0);
    rig::Result r = rig::run({"losetup", "-c", disk.device()}, "", 10);
    ASSERT_EQ(r.exit_status, 0) << r.err;
}

struct ShrinkCase {
    const char *action;
    int past_end_errno;  // what a block wholly past the shrunk end must report
};
void PrintTo(const ShrinkCase &c, std::ostream *out) { *out << c.action; }

class ShrinkTest : public DiskTest, public ::testing::WithParamInterface<ShrinkCase> {};

// The disk shrinks after block 4 to end 4 KiB into block 5 (a bay whose
// disk was swapped for a smaller one) and comes back to its size after
// block 7: blocks 5 (short) to 7 (nothing) fail, and block 8 on is
// transferred at its own place again.
TEST_P(ShrinkTest, ShortTransfersFailAndTheNextBlocksKeepTheirPlace)
{
    const uint64_t blocks = 16, capacity = blocks * kBlock;
    rig::TestDisk disk(capacity);
    disk.fill_pattern(7);
    const std::string content = libtest::read_file(disk.backing_file(), capacity);
    RunOptions options;
    options.content = &content;
    options.after_block = 4;
    // `options` is captured by reference and run_action reads the same object, so setting
    // after_block in here arms a second call. `first` belongs to the closure, hence mutable.
    options.then = [&, first = true]() mutable {
        if (first) {
            // Leaves block 5 with 4096 bytes and blocks 6 and 7 with none.
            resize_disk(disk, 5 * kBlock + 4096);
            first = false;
            options.after_block = 7;
            return;
        }
        resize_disk(disk, capacity);
        // Growing the file back brings zeros where the pattern was cut off. The same seed restores
        // the bytes in `content`, so block 8 on can be compared when reading and is not zero
        // beforehand when writing.
        disk.fill_pattern(7);
    };
    RunRecord run = libtest::run_action(GetParam().action, disk.device(), capacity, options);
    // The count follows the size at open: all 16 blocks are walked although the disk is shorter
    // for a while.
    expect_whole_walk(run, capacity);
    const bool reading = std::string(GetParam().action) == "readtest";
    for (uint64_t i = 0; i < blocks; ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        const libtest::BlockSeen &b = run.blocks[i];
        // A short transfer carries no error number of its own: EIO.
        const int expected = i == 5 ? EIO : i == 6 || i == 7 ? GetParam().past_end_errno : 0;
        EXPECT_EQ(b.error, expected);
        // Blocks 5 to 7 failed, so their buffers are not compared.
        if (reading && (i < 5 || i > 7)) {
            EXPECT_TRUE(b.content_ok);
        }
    }
    if (!reading) {
        const std::string after = libtest::read_file(disk.backing_file(), capacity);
        // Refilled after block 7: only blocks 8 on can be zero, each at its place.
        EXPECT_EQ(after.substr(8 * kBlock), std::string(8 * kBlock, '\0'));
        // The refill also covered the blocks zeroed before it. A later write that landed too
        // early, say block 8 at the place of block 5, would leave zeros in this half.
        EXPECT_EQ(after.substr(0, 8 * kBlock), content.substr(0, 8 * kBlock));
    }
}

// Wholly past the end, a read gets no bytes and no error number, which is reported as EIO, while
// the kernel refuses a write with ENOSPC.
INSTANTIATE_TEST_SUITE_P(Actions, ShrinkTest,
                         ::testing::Values(ShrinkCase{"readtest", EIO},
                                           ShrinkCase{"zerofill", ENOSPC}),
                         [](const auto &info) { return std::string(info.param.action); });

// Sets the block device's read-only flag (as losetup -r does) for its lifetime.
class ReadOnly {
public:
    explicit ReadOnly(const std::string &device) : fd_(::open(device.c_str(), O_RDONLY | O_CLOEXEC))
    {
        int on = 1;
        // Remembers whether the flag was really set, so that the destructor clears only what this
        // object changed.
        set_ = fd_ >= 0 && ioctl(fd_, BLKROSET, &on) == 0;
    }
    ~ReadOnly()
    {
        int off = 0;
        // Cleared through the same descriptor, so this has to come before the close.
        if (set_)
            ioctl(fd_, BLKROSET, &off);
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool set() const { return set_; }

private:
    int fd_;
    bool set_ = false;
};

TEST_F(DiskTest, ZerofillRefusesAReadOnlyDiskBeforeAnyBlock)
{
    const uint64_t capacity = 8 * kBlock;
    rig::TestDisk disk(capacity);
    disk.fill_pattern(9);
    // Set only after the fill, which has to write to the disk. Declared after `disk`, it is
    // destroyed first, so the flag is cleared while the device is still there.
    ReadOnly read_only(disk.device());
    ASSERT_TRUE(read_only.set());
    RunRecord run = libtest::run_action("zerofill", disk.device(), capacity);
    EXPECT_EQ(run.open_result, 1);
    // The refusal has to come from the open: no block was tried, so the callback recorded nothing.
    EXPECT_TRUE(run.blocks.empty());
    EXPECT_TRUE(logged(DP_LOG_ERROR, disk.device() + " is read-only\n")) << libtest::log_dump();
    // Reading it is still a test like any other.
    libtest::log_clear();
    RunRecord read = libtest::run_action("readtest", disk.device(), capacity);
    expect_whole_walk(read, capacity);
    EXPECT_TRUE(libtest::log_lines().empty()) << libtest::log_dump();
}

}  // namespace
