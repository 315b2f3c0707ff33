// SPDX-License-Identifier: GPL-2.0-or-later
// Tests of the test rig itself: that the faulty disk fails and delays exactly
// the blocks it is told to, that the sandbox shows a program only the test
// disks, and that nothing the rig makes outlives its owner.
#include "rig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// std::aligned_alloc memory has to go back through free(); the default deleter of unique_ptr would
// call delete on it, which is undefined behaviour.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<char, FreeDeleter>;

// A buffer for one 64 KiB block. O_DIRECT wants the address aligned to the device's logical
// sector, and 4096 covers sectors of 512 and of 4096 bytes. The size is 16 times the alignment, as
// aligned_alloc expects of it. The content is uninitialised.
AlignedBuffer block_buffer() {
  return AlignedBuffer(static_cast<char*>(std::aligned_alloc(4096, rig::kBlock)));
}

// Owns one descriptor opened past the page cache, so that a read asks the disk instead of getting
// remembered data. A failed open does not throw: fd() is then -1 and the caller checks it at once,
// while errno still tells why. Copying is deleted because two owners would close the same
// descriptor number twice.
class DirectDevice {
 public:
  DirectDevice(const std::string& path, int flags) : fd_(open(path.c_str(), flags | O_DIRECT | O_CLOEXEC)) {}
  ~DirectDevice() {
    if (fd_ >= 0) close(fd_);
  }
  DirectDevice(const DirectDevice&) = delete;
  DirectDevice& operator=(const DirectDevice&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Bytes transferred, or -errno.
ssize_t read_block(int fd, uint64_t block, char* buffer) {
  // Takes the offset with the call, so blocks can be read in any order without a seek. A block cut
  // off by the end of the disk gives a short count, not an error.
  ssize_t got = pread(fd, buffer, rig::kBlock, static_cast<off_t>(block * rig::kBlock));
  return got < 0 ? -errno : got;
}

// Same result convention as read_block(): one signed number, so a test can compare with a length
// or with -EIO in a single check.
ssize_t write_block(int fd, uint64_t block, const char* buffer) {
  ssize_t put = pwrite(fd, buffer, rig::kBlock, static_cast<off_t>(block * rig::kBlock));
  return put < 0 ? -errno : put;
}

// Returns fewer bytes than asked when the file ends early, and "" when it cannot be opened:
// gcount() tells what really arrived and the resize drops the zero padding. A missing tail
// therefore cannot pass for zeros in a comparison.
std::string file_bytes(const std::string& path, uint64_t offset, uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Reads up to end of file without asking for the size first, which matters for /proc files, since
// they report size 0. A file that cannot be opened reads as "".
std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only this process's own attachments count: once detached, the same loop
// number may at once be taken by a test running beside this one.
bool losetup_lists(const std::string& device) {
  rig::Result listed = rig::run({"losetup", "-a"}, "", 10.0);
  std::istringstream lines(listed.out);
  // The dashes on both sides keep one pid from matching inside another: "-123-" is not found in
  // "-1234-".
  const std::string our_pid = "-" + std::to_string(getpid()) + "-";
  // A line must begin with the device and a colon, so that /dev/loop1 does not match the line of
  // /dev/loop10, and must also name a backing file of this process.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(device + ":", 0) == 0 && line.find("vardo-rig-") != std::string::npos &&
        line.find(our_pid) != std::string::npos)
      return true;
  return false;
}

// The mount point is the second field of a /proc/mounts line, with a blank on either side.
// Searching with both blanks keeps a longer path that starts the same from matching.
bool mounted(const std::string& mountpoint) {
  return whole_file("/proc/mounts").find(" " + mountpoint + " ") != std::string::npos;
}

// A zombie counts as gone: its parent was killed and nobody may reap it soon.
bool process_runs(pid_t pid) {
  // The fields are pid, name in parentheses, state. They are split at blanks, so the state lands
  // in the third string for process names without a blank.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  // When the stat file is gone, the process has been reaped, and the read fails here.
  if (!(stat_file >> pid_field >> comm >> state)) return false;
  return state != "Z";
}

// Uses lstat(), so a dangling symbolic link still counts as existing. Any lstat() error counts as
// absent, so a mount point has to be checked with mounted() as well.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Both ends are inclusive: {3, 4} holds blocks 3 and 4 but not 5. With no ranges the answer is
// false.
bool in_ranges(uint64_t block, const std::vector<rig::BlockRange>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const rig::BlockRange& r) { return r.first <= block && block <= r.last; });
}

// Where ranges overlap the longest delay counts, not the sum, which is the rule FaultyDisk
// promises. Outside all ranges it is 0.
unsigned delay_of(uint64_t block, const std::vector<rig::SlowRange>& ranges) {
  unsigned delay_ms = 0;
  for (const rig::SlowRange& r : ranges)
    if (r.first <= block && block <= r.last) delay_ms = std::max(delay_ms, r.delay_ms);
  return delay_ms;
}

// ------------------------------------------------------------ faulty disk

struct FaultCase {
  // Also becomes the suffix of the generated test's name, so it must be unique among the cases and
  // made of letters, digits and underscores.
  const char* name;
  uint64_t size_bytes;
  std::vector<rig::BlockRange> bad;
  std::vector<rig::SlowRange> slow;
};

// Names the case in test listings, instead of a dump of its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultyDiskBlocks : public testing::TestWithParam<FaultCase> {};

// Every block read twice with O_DIRECT: EIO exactly on the bad blocks (the
// second pass shows no cache answers for the server), the delay on the slow
// ones and no delay elsewhere, a short read for a partial last block.
TEST_P(FaultyDiskBlocks, ReadsFailAndWaitOnExactlyTheChosenBlocks) {
  RIG_REQUIRE(true);
  const FaultCase& c = GetParam();
  rig::FaultyDisk disk(c.size_bytes, c.bad, c.slow);
  // The pattern goes straight to the backing file, so bad blocks do not hinder it. It also makes
  // the content comparison below meaningful, as a read that wrongly returned zeros would differ.
  disk.fill_pattern(7);
  DirectDevice device(disk.device(), O_RDONLY);
  ASSERT_GE(device.fd(), 0) << disk.device() << ": " << std::strerror(errno);
  AlignedBuffer buffer = block_buffer();
  // Rounded up so that a partial last block is visited too: 3 * 65536 + 4096 bytes give 4 blocks,
  // numbers 0 to 3.
  uint64_t blocks = (c.size_bytes + rig::kBlock - 1) / rig::kBlock;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t block = 0; block < blocks; ++block) {
      SCOPED_TRACE("pass " + std::to_string(pass) + " block " + std::to_string(block));
      // The full block except at the end of the disk: with 3 * 65536 + 4096 bytes, block 3 is
      // expected to return 4096.
      uint64_t expected_length = std::min(rig::kBlock, c.size_bytes - block * rig::kBlock);
      auto start = Clock::now();
      ssize_t got = read_block(device.fd(), block, buffer.get());
      auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      // A bad block has no content to compare, and its answer time is not checked.
      if (in_ranges(block, c.bad)) {
        EXPECT_EQ(got, -EIO);
        continue;
      }
      // Stops the test on a wrong length, because the comparison below takes expected_length bytes
      // from the buffer.
      ASSERT_EQ(got, static_cast<ssize_t>(expected_length));
      // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two blocks
      // of binary data.
      EXPECT_TRUE(std::string(buffer.get(), expected_length) ==
                  file_bytes(disk.backing_file(), block * rig::kBlock, expected_length))
          << "the block differs from the backing file";
      unsigned delay_ms = delay_of(block, c.slow);
      EXPECT_GE(took_ms, delay_ms);
      // 200 ms of slack for a busy machine. For the 200 ms range this also catches a delay that is
      // served twice in a row, since 400 is not below 400.
      EXPECT_LT(took_ms, delay_ms + 200);
    }
  }
}

// The first disk has 32 blocks with faults in the middle. The second ends in a bad block of 4096
// bytes. The third has a bad first block, a slow second one and a good last block of a single
// 512-byte sector. The lambda turns the case name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Rig, FaultyDiskBlocks,
    testing::Values(FaultCase{"BadAndSlowRanges", 2 * 1024 * 1024, {{3, 4}}, {{10, 10, 200}}},
                    FaultCase{"BadPartialLastBlock", 3 * rig::kBlock + 4096, {{3, 3}}, {}},
                    FaultCase{"GoodPartialLastBlockAfterSlowOne", 2 * rig::kBlock + 512, {{0, 0}}, {{1, 1, 100}}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(RigFaultyDisk, WritesPassThroughExceptOnBadBlocks) {
  RIG_REQUIRE(true);
  rig::FaultyDisk disk(16 * rig::kBlock, {{5, 5}}, {});
  DirectDevice device(disk.device(), O_WRONLY);
  ASSERT_GE(device.fd(), 0);
  AlignedBuffer buffer = block_buffer();
  // A non-zero filling that differs from byte to byte (1, 32, 63, ...) and repeats after 256
  // bytes, so it cannot be mistaken for the zeros of a fresh backing file.
  for (uint64_t i = 0; i < rig::kBlock; ++i) buffer.get()[i] = static_cast<char>(i * 31 + 1);
  const std::string written(buffer.get(), rig::kBlock);

  ASSERT_EQ(write_block(device.fd(), 1, buffer.get()), static_cast<ssize_t>(rig::kBlock));
  EXPECT_TRUE(file_bytes(disk.backing_file(), rig::kBlock, rig::kBlock) == written) << "block 1 did not pass through";

  EXPECT_EQ(write_block(device.fd(), 5, buffer.get()), -EIO);
  // Nothing has filled this disk, so block 5 of the sparse file still reads as zeros unless the
  // refused write got through.
  EXPECT_TRUE(file_bytes(disk.backing_file(), 5 * rig::kBlock, rig::kBlock) == std::string(rig::kBlock, '\0'))
      << "the failed write reached the backing file";
}

TEST(RigFaultyDisk, VanishFailsEveryLaterRequest) {
  RIG_REQUIRE(true);
  rig::FaultyDisk disk(8 * rig::kBlock, {}, {});
  DirectDevice device(disk.device(), O_RDWR);
  ASSERT_GE(device.fd(), 0);
  AlignedBuffer buffer = block_buffer();
  // Shows that the disk worked before it vanished. Block 0 is read again afterwards, where a
  // cached copy would show up as a success.
  ASSERT_EQ(read_block(device.fd(), 0, buffer.get()), static_cast<ssize_t>(rig::kBlock));
  disk.vanish();
  for (uint64_t block = 0; block < 8; ++block) EXPECT_EQ(read_block(device.fd(), block, buffer.get()), -EIO) << block;
  EXPECT_EQ(write_block(device.fd(), 2, buffer.get()), -EIO);
}

// dd in a child process, so that a hanging read shows as a timeout instead of a stuck test.
TEST(RigFaultyDisk, KilledServerFailsReadsWithoutHanging) {
  RIG_REQUIRE(true);
  rig::FaultyDisk disk(8 * rig::kBlock, {}, {{2, 2, 3000}});
  const std::string dd_block_2 = "if=" + disk.device();
  // skip counts in units of bs, so this reads block 2, the slow one.
  rig::Child slow_reader({"dd", dd_block_2, "of=/dev/null", "bs=64k", "skip=2", "count=1", "iflag=direct"});
  // Gives dd time to start and send its read, which the server then holds for 3 s. Without the
  // pause the server could die before any request is in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto killed_at = Clock::now();
  disk.kill_server();
  EXPECT_EQ(disk.server_pid(), -1);

  int status = -1, sig = 0;
  // About 2.8 s of the delay are left at the kill, so an exit within 2 s cannot come from the slow
  // read finishing normally.
  ASSERT_TRUE(slow_reader.wait_exit(2.0, &status, &sig)) << "a read in flight hangs after the server died";
  EXPECT_NE(status, 0);
  EXPECT_LT(Clock::now() - killed_at, std::chrono::seconds(2));

  // Without skip this reads block 0, which has no delay: a new request after the server's death
  // must fail as well, not only the one that was waiting.
  rig::Result later = rig::run({"dd", dd_block_2, "of=/dev/null", "bs=64k", "count=1", "iflag=direct"}, "", 5.0);
  EXPECT_FALSE(later.timed_out);
  EXPECT_NE(later.exit_status, 0);
  EXPECT_NE(later.err.find("Input/output error"), std::string::npos) << later.err;
}

// ------------------------------------------------------------ nothing left behind

TEST(RigCleanup, DestroyedDisksLeaveNoLoopMountFileOrServer) {
  RIG_REQUIRE(true);
  std::string test_device, test_backing;
  {
    rig::TestDisk disk(rig::kBlock);
    // Copied into strings that outlive the disk, since the accessors return references to what the
    // disk owns.
    test_device = disk.device();
    test_backing = disk.backing_file();
    // Without this check a losetup that failed to run would list nothing, and the check after the
    // block would pass for no reason.
    ASSERT_TRUE(losetup_lists(test_device));
  }
  EXPECT_FALSE(losetup_lists(test_device));
  EXPECT_FALSE(exists(test_backing));

  struct Leftovers {
    std::string device, backing, mountpoint;
    pid_t server;
  };
  for (bool kill_first : {false, true}) {
    SCOPED_TRACE(kill_first ? "after kill_server" : "server alive");
    Leftovers left;
    {
      rig::FaultyDisk disk(rig::kBlock, {}, {});
      // Taken before kill_server(), after which server_pid() returns -1 and the old pid could no
      // longer be looked up.
      left = {disk.device(), disk.backing_file(), disk.mountpoint(), disk.server_pid()};
      ASSERT_TRUE(losetup_lists(left.device));
      ASSERT_TRUE(mounted(left.mountpoint));
      if (kill_first) disk.kill_server();
    }
    EXPECT_FALSE(losetup_lists(left.device));
    EXPECT_FALSE(mounted(left.mountpoint));
    EXPECT_FALSE(exists(left.mountpoint));
    EXPECT_FALSE(exists(left.backing));
    EXPECT_FALSE(process_runs(left.server)) << "faultyfs " << left.server << " still runs";
  }
}

TEST(RigCleanup, MovedFromDiskOwnsNothing) {
  RIG_REQUIRE(false);
  std::string device;
  {
    rig::TestDisk first(rig::kBlock);
    device = first.device();
    // second is destroyed before first. It detaches the loop device, and the destructor of the
    // emptied first then has to cope with owning nothing.
    rig::TestDisk second(std::move(first));
    EXPECT_EQ(second.device(), device);
    EXPECT_TRUE(losetup_lists(device));
  }
  EXPECT_FALSE(losetup_lists(device));
}

// ------------------------------------------------------------ test disk content

TEST(RigTestDisk, PatternIsReproducibleNonZeroAndSeenThroughTheDevice) {
  RIG_REQUIRE(false);
  const uint64_t size = 16 * rig::kBlock;
  rig::TestDisk disk(size);
  EXPECT_EQ(disk.size(), size);
  EXPECT_TRUE(rig::all_zero(disk.device(), size));

  disk.fill_pattern(1);
  EXPECT_FALSE(rig::all_zero(disk.device(), size));
  const std::string first = rig::checksum(disk.device(), size);
  // The same sum through the device and through the file shows that the loop device does not serve
  // stale pages from before the fill, which the all_zero() calls above had read.
  EXPECT_EQ(first, rig::checksum(disk.backing_file(), size));
  EXPECT_TRUE(file_bytes(disk.backing_file(), 0, rig::kBlock) != file_bytes(disk.backing_file(), rig::kBlock, rig::kBlock))
      << "blocks 0 and 1 have the same content";
  for (uint64_t block = 0; block < size / rig::kBlock; ++block)
    EXPECT_TRUE(file_bytes(disk.backing_file(), block * rig::kBlock, rig::kBlock) != std::string(rig::kBlock, '\0'))
        << "block " << block << " is all zero";

  disk.fill_pattern(2);
  EXPECT_NE(rig::checksum(disk.device(), size), first);
  disk.fill_pattern(1);
  EXPECT_EQ(rig::checksum(disk.device(), size), first);
  // One block more than the disk holds: a short read has to throw instead of giving the sum of a
  // shorter content.
  EXPECT_THROW(rig::checksum(disk.device(), size + rig::kBlock), std::runtime_error);
}

TEST(RigTestDisk, RejectsSizesTheLoopDriverCannotShow) {
  RIG_REQUIRE(false);
  // 0 is not positive, 65636 leaves 100 bytes over after whole 512-byte sectors, and 1000 leaves
  // 488.
  EXPECT_THROW(rig::TestDisk(0), std::runtime_error);
  EXPECT_THROW(rig::TestDisk(rig::kBlock + 100), std::runtime_error);
  EXPECT_THROW(rig::FaultyDisk(1000, {}, {}), std::runtime_error);
}

// ------------------------------------------------------------ sandbox

class RigSandbox : public testing::Test {
 protected:
  // The skip in here also keeps the test body from running, so the tests of this fixture need no
  // RIG_REQUIRE of their own and can rely on sandbox_ being set.
  void SetUp() override {
    RIG_REQUIRE(false);
    // Three different sizes (1024, 128 and 64 KiB), so that swapped disks show in the partition
    // list. The three model arguments below cover the default text, an empty file and no file.
    disks_.emplace_back(16 * rig::kBlock);
    disks_.emplace_back(2 * rig::kBlock);
    disks_.emplace_back(rig::kBlock);
    disks_[0].fill_pattern(3);
    sandbox_ = std::make_unique<rig::Sandbox>();
    sandbox_->add_disk("sdv", disks_[0].device(), disks_[0].size());
    sandbox_->add_disk("sdw", disks_[1].device(), disks_[1].size(), "");
    sandbox_->add_disk("sdx", disks_[2].device(), disks_[2].size(), std::nullopt);
    sandbox_->add_partitions_line("   8        1       1024 sdv1");
  }

  // Runs a shell script as the sandboxed program. The extra environment is given to the sandbox
  // command, which hands it on to the script.
  rig::Result inside(const std::string& script, const std::vector<std::string>& extra_env = {}) {
    return rig::run(sandbox_->command({"/bin/sh", "-c", script}), "", 10.0, extra_env);
  }

  // Declared before sandbox_, so the sandbox is destroyed first and the disks it refers to after
  // it.
  std::vector<rig::TestDisk> disks_;
  std::unique_ptr<rig::Sandbox> sandbox_;
};

TEST_F(RigSandbox, ProcPartitionsListsTheDisksThenTheExtraLines) {
  auto line = [](const rig::TestDisk& d, uint64_t kib, const char* name) {
    char text[128];
    // The column widths of the kernel's own table. Major 7, minor 3 and 1024 KiB give "   7
    // 3       1024 sdv".
    std::snprintf(text, sizeof text, "%4u  %7u %10llu %s\n", d.major(), d.minor(),
                  static_cast<unsigned long long>(kib), name);
    return std::string(text);
  };
  rig::Result r = inside("cat /proc/partitions");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "major minor  #blocks  name\n\n" + line(disks_[0], 1024, "sdv") + line(disks_[1], 128, "sdw") +
                       line(disks_[2], 64, "sdx") + "   8        1       1024 sdv1\n");
}

TEST_F(RigSandbox, DevAndSysBlockHoldOnlyWhatWasAdded) {
  // Listings are compared byte by byte, hence LC_ALL=C for a fixed sort order and -A for hidden
  // names. sdv1 is missing from /dev and /sys/block because an extra partitions line creates
  // neither. The last script prints one "ok", as the other goes to /dev/null.
  struct Case {
    const char* script;
    int exit_status;
    const char* out;
  } cases[] = {
      {"LC_ALL=C ls -A /dev", 0, "null\nptmx\npts\nsdv\nsdw\nsdx\nshm\ntty\nzero\n"},
      {"test -e /dev/vda", 1, ""},
      {"LC_ALL=C ls -A /sys/block", 0, "sdv\nsdw\nsdx\n"},
      {"cat /sys/block/sdv/device/model", 0, "RIG TEST DISK\n"},
      {"wc -c < /sys/block/sdw/device/model", 0, "0\n"},
      {"test -e /sys/block/sdx/device/model", 1, ""},
      {"test -b /dev/sdv && test -c /dev/null && echo ok > /dev/null && echo ok", 0, "ok\n"},
  };
  for (const Case& c : cases) {
    rig::Result r = inside(c.script);
    EXPECT_EQ(r.exit_status, c.exit_status) << c.script << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.script;
  }
}

TEST_F(RigSandbox, DiskNodeReadsTheLoopContent) {
  rig::Result r = inside("cat /dev/sdv");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.size(), disks_[0].size());
  EXPECT_TRUE(r.out == whole_file(disks_[0].backing_file())) << "the node inside shows other content";
}

TEST_F(RigSandbox, KeepsEnvironmentPathAndExitStatus) {
  rig::FakeSmartctl smartctl("SMART OUTPUT\n", 4);
  rig::Result r = inside("echo \"$RIG_PROBE\"; smartctl -A /dev/sdv; exit $(( $? + 3 ))",
                         {"RIG_PROBE=kept", smartctl.path_env()});
  EXPECT_EQ(r.out, "kept\nSMART OUTPUT\n");
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(smartctl.recorded_args(), (std::vector<std::string>{"-A", "/dev/sdv"}));
}

TEST_F(RigSandbox, ProgramKeepsThePidAndTakesSignals) {
  // The shell prints its pid and then becomes sleep under the same pid, so the SIGTERM below hits
  // the sleep itself and no shell is left to turn the signal into an exit status.
  rig::Child child(sandbox_->command({"/bin/sh", "-c", "echo pid $$; exec sleep 10"}));
  ASSERT_TRUE(child.wait_for_stdout_regex("^pid [0-9]+$", 5.0)) << child.stderr_text();
  EXPECT_EQ(child.stdout_text(), "pid " + std::to_string(child.pid()) + "\n");
  child.signal(SIGTERM);
  // Both start at 0, so the -1 and SIGTERM expected below can only come from wait_exit().
  int status = 0, sig = 0;
  ASSERT_TRUE(child.wait_exit(5.0, &status, &sig));
  EXPECT_EQ(sig, SIGTERM);
  EXPECT_EQ(status, -1);
}

TEST_F(RigSandbox, LoopDetachesSeesHoldersInsideTheNamespace) {
  const std::string& device = disks_[0].device();
  EXPECT_TRUE(rig::loop_detaches(device));
  {
    // The shell opens the disk as descriptor 3 before it prints "open", and sleep inherits it.
    // Once the word arrives the device is surely held, in another mount namespace than the test's.
    rig::Child holder(sandbox_->command({"/bin/sh", "-c", "exec 3</dev/sdv; echo open; exec sleep 10"}));
    ASSERT_TRUE(holder.wait_for_stdout("open", 5.0)) << holder.stderr_text();
    EXPECT_FALSE(rig::loop_detaches(device));
  }
  // The holder was killed and reaped at the end of the block, which closed its descriptor.
  EXPECT_TRUE(rig::loop_detaches(device));
}

TEST_F(RigSandbox, RejectsNamesThatAreNotWholeDisks) {
  // The device is a valid one, so the name alone can be the reason for the refusal: empty, ending
  // in a digit, with a slash, with a blank.
  for (const char* name : {"", "sdv1", "a/b", "sd v"})
    EXPECT_THROW(sandbox_->add_disk(name, disks_[0].device(), rig::kBlock), std::runtime_error) << name;
  // A good name with a regular file instead of a block device, then a good device under a name
  // that SetUp() has already used.
  EXPECT_THROW(sandbox_->add_disk("sdz", disks_[0].backing_file(), rig::kBlock), std::runtime_error);
  EXPECT_THROW(sandbox_->add_disk("sdv", disks_[1].device(), rig::kBlock), std::runtime_error);
}

// ------------------------------------------------------------ processes

TEST(RigRun, FeedsInputCapturesBothStreamsAndKillsTheGroupOnTimeout) {
  rig::Result echoed = rig::run({"sh", "-c", "cat; echo oops >&2; exit 5"}, "line 1\nline 2\n", 5.0);
  EXPECT_EQ(echoed.out, "line 1\nline 2\n");
  EXPECT_EQ(echoed.err, "oops\n");
  EXPECT_EQ(echoed.exit_status, 5);
  EXPECT_FALSE(echoed.timed_out);

  // A large input that the program reads only after a pause must not block run().
  std::string big(1 << 20, 'x');
  // 1 MiB is far more than a pipe holds by default, so the input cannot be written in one go
  // before the program starts reading.
  rig::Result counted = rig::run({"sh", "-c", "sleep 0.1; wc -c"}, big, 5.0);
  EXPECT_EQ(counted.out, std::to_string(big.size()) + "\n");

  auto start = Clock::now();
  // The shell prints the pid of its background sleep and waits, so the test can check that the
  // timeout kills the whole group and not just the shell.
  rig::Result hung = rig::run({"sh", "-c", "sleep 30 & echo $!; wait"}, "", 0.5);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.term_signal, SIGKILL);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  pid_t background = std::atoi(hung.out.c_str());
  // atoi() gives 0 when nothing was printed, and a lookup of pid 0 would then pass as a process
  // that is gone.
  ASSERT_GT(background, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(process_runs(background)) << "the background sleep of the group survived";
}

TEST(RigChild, AnswersPromptsWithoutNewline) {
  rig::Child child({"sh", "-c", "printf 'name? '; read name; echo \"hello $name\"; read rest; echo \"rest $rest\""});
  // The prompt has no newline, so this matches only because the unfinished last line counts as a
  // line.
  ASSERT_TRUE(child.wait_for_stdout_regex("^name\\? $", 5.0));
  child.write_stdin("vardo\n");
  ASSERT_TRUE(child.wait_for_stdout("hello vardo\n", 5.0));
  EXPECT_FALSE(child.wait_for_stdout("never printed", 0.2));
  // End of file makes the second read return with an empty variable, which is why the output ends
  // in "rest " and a newline.
  child.close_stdin();
  int status = -1;
  ASSERT_TRUE(child.wait_exit(5.0, &status, nullptr));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(child.stdout_text(), "name? hello vardo\nrest \n");
  // Output ended: waiting for more gives up at once.
  auto start = Clock::now();
  EXPECT_FALSE(child.wait_for_stdout("never printed", 5.0));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST(RigTmux, DrivesAProgramInTheSandboxOnARealTerminal) {
  RIG_REQUIRE(false);
  if (rig::run({"sh", "-c", "command -v tmux"}, "", 5.0).exit_status != 0) GTEST_SKIP() << "no tmux";
  rig::TestDisk disk(rig::kBlock);
  rig::Sandbox sandbox;
  sandbox.add_disk("sdv", disk.device(), disk.size());
  // The script clears the screen after reading the name, which is what wait_gone() looks for, and
  // its last read keeps it alive until the test has looked at the result.
  rig::Tmux tmux(70, 22, sandbox.command({"/bin/sh", "-c",
                                          "echo \"pid $$ probe $RIG_PROBE\"; tty; stty size; printf 'name? '; "
                                          "read name; printf '\\033[2J\\033[H'; echo \"got:$name\"; read _; exit 3"}),
                 {"RIG_PROBE=kept"});
  // capture-pane drops the blanks at the end of a line.
  ASSERT_TRUE(tmux.wait_for("name?", 5.0)) << tmux.capture();
  std::string screen = tmux.capture();
  EXPECT_NE(screen.find("pid " + std::to_string(tmux.program_pid()) + " probe kept"), std::string::npos) << screen;
  EXPECT_NE(screen.find("/dev/pts/"), std::string::npos) << screen;
  // stty prints rows before columns, the reverse of the constructor's order.
  EXPECT_NE(screen.find("22 70"), std::string::npos) << screen;
  int status = -1;
  EXPECT_FALSE(tmux.exited(&status));

  // -l sends the characters as they are, while without it tmux looks for key names, as for the
  // Enter that follows.
  tmux.send_keys({"-l", "abc"});
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for("got:abc", 5.0)) << tmux.capture();
  EXPECT_TRUE(tmux.wait_gone("name?", 5.0)) << tmux.capture();
  EXPECT_FALSE(tmux.exited(&status));
  tmux.send_keys({"Enter"});
  // exited() does not wait, so it is polled. After the deadline the assertion below reports the
  // failure instead of looping for ever.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!tmux.exited(&status) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Starts at -1 so that the 0 expected below shows that exited() stored a value.
  int sig = -1;
  ASSERT_TRUE(tmux.exited(&status, &sig));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(sig, 0);
  EXPECT_EQ(tmux.program_pid(), -1);
}

}  // namespace
