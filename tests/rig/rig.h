// SPDX-License-Identifier: GPL-2.0-or-later
// The test rig: disks made of loop devices, a FUSE-backed disk with bad and
// slow blocks, a sandbox that shows a program only those disks, and helpers
// to run programs with pipes or inside a tmux pane.
//
// Everything the rig makes is named so that tests/rig/cleanup can find it
// after a crash, with the pid of the test process in the name so that the
// cleanup leaves alone what a running test uses: backing files
// /dev/shm/vardo-rig-PID-*, FUSE mount points /tmp/vardo-rig-fuse-PID-*,
// other temporary directories /tmp/vardo-rig-KIND-PID-*, tmux sockets
// vardo-rig-PID-N. Besides that safety net, a loop device is
// attached with autoclear while the rig holds it open, so the kernel detaches
// it when the test process dies, and a faultyfs server unmounts itself and
// exits when its parent dies.
//
// Sizes are bytes; a disk's size must be a positive multiple of 512, the loop
// driver's sector. Block numbers are 0-based 64 KiB blocks.
//
// <sys/sysmacros.h> defines major() and minor() as macros: after including
// it, call the members as (disk.major)() or include it before this header
// and #undef them.
//
// Setup failures throw std::runtime_error with the failing step and errno
// text; destructors never throw and always try every cleanup step.
//
// Processes started by run(), Child and Tmux get the caller's environment
// plus the "NAME=value" overrides, default dispositions for SIGPIPE, SIGINT,
// SIGQUIT, SIGHUP and SIGTERM and an empty signal mask, and lead their own
// process group. The rig ignores SIGPIPE in the test process so that writing
// to a child that has exited fails with EPIPE instead of killing the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rig {

constexpr uint64_t kBlock = 65536;

// "" when the rig can run, else the reason: not root, no loop-control, no
// unshare/mount/mknod, mount namespaces refused; with need_fuse also no
// /dev/fuse or no faultyfs binary. The answer is computed once per process.
std::string missing_prerequisites(bool need_fuse);

// In a TEST body or SetUp(): skips the test with the reason when the rig cannot run.
#define RIG_REQUIRE(need_fuse)                                                   \
  do {                                                                           \
    const std::string rig_missing_reason_ = ::rig::missing_prerequisites(need_fuse); \
    if (!rig_missing_reason_.empty()) GTEST_SKIP() << rig_missing_reason_;       \
  } while (0)

struct BlockRange {
  uint64_t first, last;  // 64 KiB block numbers, inclusive, 0-based
};
struct SlowRange {
  uint64_t first, last;  // 64 KiB block numbers, inclusive, 0-based
  unsigned delay_ms;     // added once to every request touching the range
};
struct CorruptRange {
  uint64_t first, last;    // 64 KiB block numbers, inclusive, 0-based
  uint32_t byte_in_block;  // the byte of each block that reads back inverted
};
// Faults of a disk that accepts a write and returns something else.
struct ReadBackFaults {
  std::vector<CorruptRange> corrupt;
  // The disk shows size_bytes but keeps only the first half (size_bytes a
  // multiple of 1024): byte o of the second half is byte o - size_bytes / 2.
  bool wrap = false;
  // Blocks that take every write and fail every read with EIO.
  std::vector<BlockRange> unreadable = {};
  // Every flush of the disk's write cache fails (EIO); its writes succeed.
  bool fail_flush = false;
  unsigned slow_flush_ms = 0;  // every flush answers this late
  // Blocks that refuse every write with EIO and read what they hold.
  std::vector<BlockRange> unwritable = {};
  bool fail_flush_once = false;  // only the first flush after a write fails
  // Each block of a range fails the first read that touches it, delay_ms
  // late, with EIO, and reads well from then on.
  std::vector<SlowRange> flaky = {};
  // The disk keeps only its blocks before this one (0: none): block
  // wrap_at + n is block n again, as a counterfeit drive whose capacity
  // wraps at any size.
  uint64_t wrap_at = 0;
};

struct SectorRange {
  uint64_t first, last;  // 512-byte sectors of the disk, inclusive, 0-based
};
// Faults of single sectors, and the loop device's logical sector size.
struct SectorFaults {
  // Reads that touch one fail with EIO; writes are taken.
  std::vector<SectorRange> bad;
  // Reads fail with EIO until a write covers the sector; it reads well from
  // then on (a drive's pending sector, reallocated when it is written).
  std::vector<SectorRange> pending;
  unsigned logical_sector_bytes = 512;  // 512 or 4096
};

// How a fault disk's loop device reaches its file, and what its server logs.
struct DiskPath {
  // The loop's direct I/O (when the kernel allows it: loop_direct_io() says):
  // each request goes on to the file at once, several at a time. Without it
  // the loop's worker reads and writes the file through its own calls, one
  // request at a time in arrival order: a device that serves in order.
  bool loop_direct_io = true;
  bool log_requests = false;  // FaultyDisk::requests()
};

// One request as the fault disk's server received it.
struct DiskRequest {
  char kind;          // 'R' read, 'W' write, 'F' flush
  uint64_t offset;    // bytes from the disk's start (0 for a flush)
  uint64_t bytes;     // as asked, before any clipping to the disk's end
  unsigned inflight;  // requests of its kind in service as it arrived, itself included
};

// A loop device over a sparse file /dev/shm/vardo-rig-PID-*, all zeros at first.
// The loop uses buffered I/O on the file (tmpfs); the rig keeps the device
// open for its lifetime (loop_detaches() ignores that handle).
class TestDisk {
 public:
  explicit TestDisk(uint64_t size_bytes);
  ~TestDisk();  // detaches the loop device (waits up to 2 s), removes the file
  TestDisk(TestDisk&&) noexcept;
  TestDisk& operator=(TestDisk&&) noexcept;
  TestDisk(const TestDisk&) = delete;
  TestDisk& operator=(const TestDisk&) = delete;

  const std::string& device() const;  // "/dev/loopN"
  unsigned major() const;
  unsigned minor() const;
  const std::string& backing_file() const;
  uint64_t size() const;
  // Reproducible pseudo-random content (each 8-byte word from the seed and its
  // offset, so every block differs), written through the backing file; the
  // loop device's page cache is dropped afterwards.
  void fill_pattern(uint32_t seed);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A loop device over the file "disk" of a faultyfs server mounted on
// /tmp/vardo-rig-fuse-PID-*, passed through to the sparse file
// /dev/shm/vardo-rig-PID-*. Requests touching a bad block fail with EIO (reads
// and writes), requests touching a slow block answer after the range's delay
// (the longest one if several). The file is opened with FUSE direct I/O and
// the loop device uses direct I/O when the kernel allows it, so no page cache
// hides a fault. A bad last block may be partial (size not a multiple of
// kBlock). Reads of a corrupt block return its stored bytes with one byte
// inverted; a wrapping disk is described at ReadBackFaults.
class FaultyDisk {
 public:
  FaultyDisk(uint64_t size_bytes, std::vector<BlockRange> bad, std::vector<SlowRange> slow,
             ReadBackFaults read_back = {}, SectorFaults sectors = {}, DiskPath path = {});
  // Detaches the loop, unmounts the file system, stops the server, removes
  // the files; never throws.
  ~FaultyDisk();
  FaultyDisk(FaultyDisk&&) noexcept;
  FaultyDisk& operator=(FaultyDisk&&) noexcept;
  FaultyDisk(const FaultyDisk&) = delete;
  FaultyDisk& operator=(const FaultyDisk&) = delete;

  const std::string& device() const;
  unsigned major() const;
  unsigned minor() const;
  uint64_t size() const;
  // As TestDisk::fill_pattern, written to the backing file directly (bad
  // blocks get content too; a wrapping disk's backing file is its first half).
  void fill_pattern(uint32_t seed);
  // From now on every data request fails with EIO, also those still waiting
  // in a slow range. Throws when the server is gone.
  void vanish();
  // From the first data request that touches `block` or a later one on,
  // every data request fails with EIO (that one included), as a disk that
  // drops off the bus when the test reaches it. Armed now, so that nothing
  // that probed the new loop device set it off. Throws when the server is gone.
  void vanish_at(uint64_t block);
  // From now on the disk is bytes long (a multiple of 512): the file system's
  // file and the loop device both, as a disk whose capacity changes under a
  // test (the bytes it had are kept, new ones read zero). Throws when the
  // server is gone or the loop device refuses the size.
  void resize(uint64_t bytes);
  // SIGKILLs the server: the kernel aborts the FUSE connection, so requests
  // fail at once instead of hanging. The destructor still cleans up.
  void kill_server();
  const std::string& backing_file() const;
  const std::string& mountpoint() const;  // where the FUSE file system is mounted
  pid_t server_pid() const;               // -1 once the server has been killed
  // Whether the kernel runs the loop with direct I/O.
  bool loop_direct_io() const;
  // With DiskPath::log_requests: every request the server received since the
  // start (or the last clear_requests()), in arrival order; else none.
  std::vector<DiskRequest> requests() const;
  void clear_requests();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A private mount namespace for a program under test. Inside it:
// /proc/partitions is a file listing the added disks (header
// "major minor  #blocks  name" and an empty line, then one line per disk in
// add order with #blocks = size/1024, then the extra lines); /dev is a tmpfs
// holding only null, zero, tty, ptmx, pts (the host's devpts), shm (the
// host's) and one block node per disk, named as added, with the device's
// major and minor; /sys/block holds per disk NAME/device/model, NAME/dev
// ("MAJ:MIN"), NAME/size (the listed size in 512-byte sectors), ro,
// removable and hidden (0), and queue/ with 512-byte sectors, not rotational
// (no device link, no holders); /run is the folder run_dir(), empty at
// first and shared by every program of this sandbox (their disk locks meet
// there); /var/lib/vardo is the folder seal_key_dir(), root's 0700, empty
// at first and shared the same way (the key that seals their reports). The
// program keeps the caller's environment and sees the rest of the file
// system unchanged. The sandbox execs the program, so the pid that command()
// starts is the program's own pid.
class Sandbox {
 public:
  Sandbox();   // makes its directory /tmp/vardo-rig-sandbox-PID-*
  ~Sandbox();  // removes it
  Sandbox(Sandbox&&) noexcept;
  Sandbox& operator=(Sandbox&&) noexcept;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // name must qualify as a whole disk (no '/', no blank, not ending in a
  // digit, e.g. "sdv"); device must be a block device node. model:
  // std::nullopt = no model file, "" = an empty model file, otherwise the
  // text followed by a newline, as the kernel writes it.
  void add_disk(const std::string& name, const std::string& device, uint64_t size_bytes,
                std::optional<std::string> model = "RIG TEST DISK");
  // A file of an added disk's sysfs entry, e.g. ("sdv", "device/timeout",
  // "3\n"), as the kernel shows it for a real disk; folders made as needed.
  void set_disk_file(const std::string& name, const std::string& relative_path, const std::string& text);
  // Appended verbatim (plus a newline) after the disks, e.g. "   8  1  1024 sdv1".
  // Adds no device node or model.
  void add_partitions_line(const std::string& line);
  // {sandbox script, "--config", dir, "--", program, args...}
  std::vector<std::string> command(const std::vector<std::string>& program_and_args) const;
  const std::string& dir() const;
  std::string run_dir() const;  // what the programs see as /run
  std::string seal_key_dir() const;  // what the programs see as /var/lib/vardo

  struct State;

 private:
  std::unique_ptr<State> state_;
};

struct Result {
  int exit_status = -1;  // -1 unless the program exited normally
  int term_signal = 0;   // the signal that ended it, 0 if it exited
  bool timed_out = false;
  std::string out, err;
};
// Runs argv with stdin fed from `input` (then closed), captures stdout and
// stderr, SIGKILLs the whole process group after timeout_s (timed_out, and
// term_signal SIGKILL). argv[0] without a '/' is looked up in the PATH of the
// resulting environment. Throws when the program cannot be started.
Result run(const std::vector<std::string>& argv, const std::string& input, double timeout_s,
           const std::vector<std::string>& extra_env = {});

// A running process with pipes on stdin, stdout and stderr, for interactive
// tests. Not thread-safe: use one Child from one thread.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  ~Child();  // SIGKILLs the process group and reaps it if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;
  // Blocks until all is written (draining stdout/stderr meanwhile); throws
  // after 10 s. Writing to a child that has closed its stdin is ignored.
  void write_stdin(const std::string& s);
  void close_stdin();
  // Waits until the accumulated stdout contains needle (true), or the
  // timeout passes or stdout reaches end of file without it (false).
  bool wait_for_stdout(const std::string& needle, double timeout_s);
  // As wait_for_stdout, for a line (the unfinished last line included, so a
  // prompt counts) in which the ECMAScript regex matches somewhere.
  bool wait_for_stdout_regex(const std::string& ecma_regex, double timeout_s);
  const std::string& stdout_text();  // everything read so far, after reading what is available
  const std::string& stderr_text();
  void signal(int sig);  // to the child process itself (pid), not the group
  // Waits for exit; false on timeout. Fills exit status (-1 if killed) and
  // signal (0 if exited); either pointer may be null. Reads what the pipes
  // hold once the process has ended. Repeated calls after the exit return
  // the same result.
  bool wait_exit(double timeout_s, int* exit_status, int* term_signal);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A detached tmux session on its own server (-L vardo-rig-PID-N), status
// line off, so the program's terminal is exactly cols x lines; the pane
// stays after the program ends (remain-on-exit) so that its status and last
// screen can be read. TERM inside is tmux's default ("screen").
class Tmux {
 public:
  Tmux(int cols, int lines, const std::vector<std::string>& argv,
       const std::vector<std::string>& extra_env = {});
  ~Tmux();  // SIGKILLs the pane's process group, kills the server
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // tmux send-keys arguments, e.g. {"Down", "Enter"}, {"C-c"}, {"-l", "text"}.
  void send_keys(const std::vector<std::string>& keys);
  // Resizes the window, as a user's terminal emulator would: the program
  // gets SIGWINCH and the new size.
  void resize(int cols, int lines);
  // capture-pane -p: the visible screen as plain text, blanks at line ends
  // dropped. When the program ends, tmux scrolls its "Pane is dead" line in
  // at the bottom, so the top line of the last screen is then lost.
  std::string capture();
  std::string capture_history();  // the scrollback and the visible screen
  bool wait_for(const std::string& needle, double timeout_s);   // polls capture()
  bool wait_gone(const std::string& needle, double timeout_s);  // polls capture()
  // Whether the program has ended; if so, its exit status (-1 after a
  // signal death) and the signal that ended it (0 after an exit) are stored
  // through the pointers that are not null. Taken from tmux, or from the
  // zombie when tmux has not reaped it (tmux 3.3 sometimes misses a SIGCHLD).
  bool exited(int* exit_status, int* term_signal = nullptr);
  // The pid of the process tmux started in the pane, i.e. argv[0]. With a
  // Sandbox::command() argv that is the program under test itself, since
  // the sandbox execs it. -1 once that process has ended.
  pid_t program_pid();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// 16 hex digits of the 64-bit FNV-1a hash of the first size_bytes bytes,
// read with plain read() (a block device's page cache is dropped first).
// Throws on a read error or a short file.
std::string checksum(const std::string& device_or_file, uint64_t size_bytes);
// Whether the first size_bytes bytes are all zero; throws as checksum().
bool all_zero(const std::string& device_or_file, uint64_t size_bytes);

// A directory /tmp/vardo-rig-smartctl-PID-* with an executable stand-in
// `smartctl` that appends its arguments (one per line) to args_path(),
// prints `output` to stdout and exits with exit_status.
class FakeSmartctl {
 public:
  explicit FakeSmartctl(const std::string& output, int exit_status = 0);
  ~FakeSmartctl();  // removes the directory
  FakeSmartctl(const FakeSmartctl&) = delete;
  FakeSmartctl& operator=(const FakeSmartctl&) = delete;

  std::string dir() const;
  std::string args_path() const;
  std::vector<std::string> recorded_args() const;  // empty when never called
  // chrt -p of the last call: "pid N's current scheduling policy: SCHED_OTHER" ...
  std::string scheduling() const;
  std::string path_env() const;                    // "PATH=dir:$PATH", for extra_env

 private:
  std::string dir_;
};

// True when nobody holds the device open now, so that a detach would take
// effect at once: no process (the rig's own handles excepted) has an open
// descriptor on it, in any mount namespace, and an exclusive open succeeds
// (no mount or other exclusive holder).
bool loop_detaches(const std::string& device);

}  // namespace rig
