// SPDX-License-Identifier: GPL-2.0-or-later
// faultyfs: a FUSE file system with one file, "disk", passed through to a
// backing file, whose chosen 64 KiB blocks fail with EIO or answer late. A
// loop device over that file is a real block device with real bad and slow
// blocks. Writing "vanish" to the second file, "control", makes every later
// data request on "disk" fail with EIO, as a disk that drops off the bus;
// "vanish-at N" does so from the first request that touches block N or a
// later one (that request included); "size BYTES" makes "disk" that long
// from now on (its stored bytes kept, any new ones zeros), as a disk whose
// capacity changes: a loop device over it takes the size when told
// (LOOP_SET_CAPACITY) after a stat of the file has refreshed the kernel's.
// Two faults of a disk that accepts a write and returns something else: the
// corrupt blocks read back with one byte inverted (at BYTE into each block
// of the range) whatever was written; a wrapping disk (--wrap) shows BYTES
// but keeps only the first half of them, its second half mapped onto the
// first, as a counterfeit drive whose capacity wraps around; with
// --wrap-at BLOCK it keeps only the blocks before BLOCK, block BLOCK + n
// being block n again (n modulo BLOCK). Unreadable
// blocks (--unreadable) take every write and fail every read with EIO, as
// a drive that writes blind and finds the sector bad when it reads it back.
// Unwritable blocks (--unwritable) refuse every write with EIO and read
// what they hold.
// With --fail-flush every flush (fsync) of "disk" fails with EIO while its
// writes succeed: a drive whose cache takes the data and never lands it;
// with --fail-flush-once only the first one after the first write does (the
// kernel flushes the file on its own when the loop is set up).
// A flaky block (--flaky FIRST-LAST:MS) fails the first read that touches
// it, MS milliseconds late, with EIO, and reads well from then on: an error
// that a second read does not see.
// With --slow-flush MS every flush answers MS milliseconds late, as a drive
// that takes its time writing its cache out.
// With --log FILE every request on "disk" is appended to FILE as it
// arrives, one line each: "R OFFSET BYTES INFLIGHT" for a read, "W ..." for
// a write, "F 0 0 INFLIGHT" for a flush, INFLIGHT the requests of its kind
// (reads, writes) being served at that moment, this one included: what
// reached the disk, and how many at once (a look of udev's or libblkid's at
// the disk reads beside a test's writes).
// Faults of single sectors (512-byte units of the file, inclusive): a read
// that touches a bad sector (--bad-sectors) fails with EIO, a write to it is
// taken; a pending sector (--pending) fails reads until a write covers it,
// and reads well from then on, as a drive that reallocates a sector when it
// is written.
//
// usage: faultyfs --backing FILE --size BYTES [--bad FIRST-LAST]...
//                 [--slow FIRST-LAST:MS]... [--corrupt FIRST-LAST:BYTE]...
//                 [--unreadable FIRST-LAST]... [--unwritable FIRST-LAST]...
//                 [--bad-sectors FIRST-LAST]...
//                 [--pending FIRST-LAST]... [--flaky FIRST-LAST:MS]...
//                 [--wrap] [--wrap-at BLOCK] [--fail-flush] [--fail-flush-once] [--slow-flush MS]
//                 [--log FILE] [--ready-fd FD] [--parent-fd FD] MOUNTPOINT
//
// Block numbers are 0-based 64 KiB blocks, ranges inclusive. With --wrap,
// BYTES is the apparent size and the backing file holds BYTES / 2. --ready-fd gets
// one byte once the file system is mounted. When --parent-fd (the read end
// of a pipe whose write end only the parent holds) reports hang-up, the
// parent has died: the server unmounts lazily and exits, so a crashed test
// leaves no mount behind.

#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kBlockBytes = 65536;
constexpr const char* kDiskPath = "/disk";
constexpr const char* kControlPath = "/control";

struct Range {
  uint64_t first_block, last_block;
  unsigned number;  // --slow: the delay in ms; --corrupt: the byte inverted in each block
};

struct Config {
  std::string backing_path;
  std::string mountpoint;
  uint64_t size_bytes = 0;
  std::vector<Range> bad;
  std::vector<Range> slow;
  std::vector<Range> corrupt;
  std::vector<Range> unreadable;
  std::vector<Range> unwritable;
  std::vector<Range> bad_sectors;  // in 512-byte sectors, not blocks
  std::vector<Range> pending;      // in 512-byte sectors
  std::vector<Range> flaky;
  bool wrap = false;
  uint64_t wrap_at_block = 0;  // --wrap-at; 0: none
  bool fail_flush = false;
  bool fail_flush_once = false;
  unsigned slow_flush_ms = 0;
  std::string log_path;
  int ready_fd = -1;
  int parent_fd = -1;
};

Config config;
int backing_fd = -1;
std::atomic<bool> vanished{false};
// "vanish-at N": the first block whose request makes the disk vanish;
// UINT64_MAX while unarmed.
std::atomic<uint64_t> vanish_from_block{UINT64_MAX};
// The size "disk" shows: --size, until a "size" command changes it.
std::atomic<uint64_t> apparent_size{0};
// The pending sectors that a write has covered since the start.
std::mutex healed_lock;
std::set<uint64_t> healed;
// The flaky blocks that have failed their read.
std::set<uint64_t> flaky_failed;
std::atomic<bool> written{false};
std::atomic<bool> flush_failed_once{false};
constexpr uint64_t kSectorBytes = 512;
// --log: the file, and the data requests in service now.
int log_fd = -1;
std::atomic<unsigned> reads_in_service{0}, writes_in_service{0};

[[noreturn]] void die_usage(const char* why) {
  std::fprintf(stderr, "faultyfs: %s\n", why);
  std::exit(2);
}

uint64_t parse_u64(const char* text, const char* what) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') die_usage(what);
  return value;
}

// "FIRST-LAST" or, with a number (a delay, a byte), "FIRST-LAST:N".
Range parse_range(const std::string& text, bool with_number) {
  Range range{0, 0, 0};
  std::string blocks = text;
  if (with_number) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) die_usage("--slow and --corrupt want FIRST-LAST:N");
    range.number = static_cast<unsigned>(parse_u64(text.c_str() + colon + 1, "bad number after ':'"));
    blocks = text.substr(0, colon);
  }
  size_t dash = blocks.find('-');
  if (dash == std::string::npos) die_usage("a range wants FIRST-LAST");
  range.first_block = parse_u64(blocks.substr(0, dash).c_str(), "bad first block");
  range.last_block = parse_u64(blocks.substr(dash + 1).c_str(), "bad last block");
  if (range.last_block < range.first_block) die_usage("a range ends before it starts");
  return range;
}

void parse_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--backing" && has_value) {
      config.backing_path = argv[++i];
    } else if (arg == "--size" && has_value) {
      config.size_bytes = parse_u64(argv[++i], "bad --size");
    } else if (arg == "--bad" && has_value) {
      config.bad.push_back(parse_range(argv[++i], false));
    } else if (arg == "--slow" && has_value) {
      config.slow.push_back(parse_range(argv[++i], true));
    } else if (arg == "--corrupt" && has_value) {
      config.corrupt.push_back(parse_range(argv[++i], true));
      if (config.corrupt.back().number >= kBlockBytes) die_usage("--corrupt: the byte is past the block");
    } else if (arg == "--unreadable" && has_value) {
      config.unreadable.push_back(parse_range(argv[++i], false));
    } else if (arg == "--unwritable" && has_value) {
      config.unwritable.push_back(parse_range(argv[++i], false));
    } else if (arg == "--bad-sectors" && has_value) {
      config.bad_sectors.push_back(parse_range(argv[++i], false));
    } else if (arg == "--pending" && has_value) {
      config.pending.push_back(parse_range(argv[++i], false));
    } else if (arg == "--flaky" && has_value) {
      config.flaky.push_back(parse_range(argv[++i], true));
    } else if (arg == "--fail-flush-once") {
      config.fail_flush_once = true;
    } else if (arg == "--wrap") {
      config.wrap = true;
    } else if (arg == "--wrap-at" && has_value) {
      config.wrap_at_block = parse_u64(argv[++i], "bad --wrap-at");
      if (config.wrap_at_block == 0) die_usage("--wrap-at wants a block after the first");
    } else if (arg == "--fail-flush") {
      config.fail_flush = true;
    } else if (arg == "--slow-flush" && has_value) {
      config.slow_flush_ms = static_cast<unsigned>(parse_u64(argv[++i], "bad --slow-flush"));
    } else if (arg == "--log" && has_value) {
      config.log_path = argv[++i];
    } else if (arg == "--ready-fd" && has_value) {
      config.ready_fd = static_cast<int>(parse_u64(argv[++i], "bad --ready-fd"));
    } else if (arg == "--parent-fd" && has_value) {
      config.parent_fd = static_cast<int>(parse_u64(argv[++i], "bad --parent-fd"));
    } else if (arg.rfind("--", 0) != 0 && config.mountpoint.empty()) {
      config.mountpoint = arg;
    } else {
      die_usage(("unexpected argument " + arg).c_str());
    }
  }
  if (config.backing_path.empty() || config.mountpoint.empty())
    die_usage("--backing FILE and MOUNTPOINT are required");
  if (config.wrap && config.size_bytes % 1024 != 0) die_usage("--wrap wants a size whose half is whole sectors");
}

// Where a disk byte lives in the backing file; the bytes of the disk up to
// the next wrap point lie there in a row.
uint64_t backing_size() {
  if (config.wrap_at_block != 0) return std::min(config.size_bytes, config.wrap_at_block * kBlockBytes);
  return config.wrap ? config.size_bytes / 2 : config.size_bytes;
}
uint64_t backing_offset(uint64_t disk_offset) { return disk_offset % backing_size(); }
uint64_t contiguous_from(uint64_t disk_offset) { return backing_size() - backing_offset(disk_offset); }

// What was stored at [offset, offset + length) of the disk, piece by piece
// across the wrap point. The backing file is sparse and may be shorter than
// the disk: the rest reads as zeros. 0 or -errno.
int read_backing(char* buf, uint64_t length, uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    const uint64_t want = std::min(length - done, contiguous_from(offset + done));
    ssize_t got = pread(backing_fd, buf + done, want, static_cast<off_t>(backing_offset(offset + done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) {
      std::memset(buf + done, 0, want);
      got = static_cast<ssize_t>(want);
    }
    done += static_cast<uint64_t>(got);
  }
  return 0;
}

int write_backing(const char* buf, uint64_t length, uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    const uint64_t want = std::min(length - done, contiguous_from(offset + done));
    ssize_t put = pwrite(backing_fd, buf + done, want, static_cast<off_t>(backing_offset(offset + done)));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return -errno;
    done += static_cast<uint64_t>(put);
  }
  return 0;
}

// Inverts, in data read from [offset, offset + length), the chosen byte of
// every corrupt block the request holds.
void corrupt_read(char* buf, uint64_t length, uint64_t offset) {
  if (length == 0) return;
  const uint64_t first_block = offset / kBlockBytes;
  const uint64_t last_block = (offset + length - 1) / kBlockBytes;
  for (const Range& range : config.corrupt)
    for (uint64_t block = std::max(first_block, range.first_block);
         block <= std::min(last_block, range.last_block); ++block) {
      const uint64_t at = block * kBlockBytes + range.number;
      if (at >= offset && at < offset + length) buf[at - offset] = static_cast<char>(~buf[at - offset]);
    }
}

// Byte range [offset, offset + length) against block ranges.
bool overlaps(const Range& range, uint64_t offset, uint64_t length) {
  if (length == 0) return false;
  uint64_t first_block = offset / kBlockBytes;
  uint64_t last_block = (offset + length - 1) / kBlockBytes;
  return first_block <= range.last_block && range.first_block <= last_block;
}

bool hits_bad_block(uint64_t offset, uint64_t length) {
  for (const Range& range : config.bad)
    if (overlaps(range, offset, length)) return true;
  return false;
}

bool hits_unreadable_block(uint64_t offset, uint64_t length) {
  for (const Range& range : config.unreadable)
    if (overlaps(range, offset, length)) return true;
  return false;
}

bool hits_unwritable_block(uint64_t offset, uint64_t length) {
  for (const Range& range : config.unwritable)
    if (overlaps(range, offset, length)) return true;
  return false;
}

// The 512-byte sectors [first, last] that bytes [offset, offset + length) touch.
bool sectors_overlap(const Range& range, uint64_t offset, uint64_t length) {
  if (length == 0) return false;
  const uint64_t first = offset / kSectorBytes, last = (offset + length - 1) / kSectorBytes;
  return first <= range.last_block && range.first_block <= last;
}

bool hits_bad_sector(uint64_t offset, uint64_t length) {
  for (const Range& range : config.bad_sectors)
    if (sectors_overlap(range, offset, length)) return true;
  std::lock_guard<std::mutex> hold(healed_lock);
  for (const Range& range : config.pending) {
    if (!sectors_overlap(range, offset, length)) continue;
    const uint64_t first = std::max(range.first_block, offset / kSectorBytes);
    const uint64_t last = std::min(range.last_block, (offset + length - 1) / kSectorBytes);
    for (uint64_t s = first; s <= last; ++s)
      if (healed.count(s) == 0) return true;
  }
  return false;
}

// Whether a read fails for a flaky block it touches that has not failed
// before (all of them have then); that block's delay comes first.
bool fails_flaky_read(uint64_t offset, uint64_t length) {
  if (length == 0) return false;
  unsigned delay_ms = 0;
  bool fails = false;
  {
    std::lock_guard<std::mutex> hold(healed_lock);
    const uint64_t first = offset / kBlockBytes, last = (offset + length - 1) / kBlockBytes;
    for (const Range& range : config.flaky)
      for (uint64_t b = std::max(first, range.first_block); b <= std::min(last, range.last_block); ++b)
        if (flaky_failed.insert(b).second) {
          fails = true;
          delay_ms = std::max(delay_ms, range.number);
        }
  }
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return fails;
}

// A write heals the pending sectors it covers whole.
void heal_pending(uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> hold(healed_lock);
  for (const Range& range : config.pending)
    for (uint64_t s = range.first_block; s <= range.last_block; ++s)
      if (s * kSectorBytes >= offset && (s + 1) * kSectorBytes <= offset + length) healed.insert(s);
}

// One request waits once, for the longest delay among the slow ranges it touches.
void wait_if_slow(uint64_t offset, uint64_t length) {
  unsigned delay_ms = 0;
  for (const Range& range : config.slow)
    if (overlaps(range, offset, length) && range.number > delay_ms) delay_ms = range.number;
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
}

// Clips a request to the disk's capacity; the length left may be 0.
uint64_t clipped_length(off_t offset, size_t length) {
  uint64_t start = static_cast<uint64_t>(offset);
  const uint64_t size = apparent_size.load(std::memory_order_acquire);
  if (start >= size) return 0;
  return std::min<uint64_t>(length, size - start);
}

// Checks a data request on "disk": 0 when it may go to the backing file.
int admit_data_request(uint64_t offset, uint64_t length) {
  if (length != 0 && (offset + length - 1) / kBlockBytes >= vanish_from_block.load(std::memory_order_acquire))
    vanished.store(true, std::memory_order_release);
  if (vanished.load(std::memory_order_acquire)) return -EIO;
  if (hits_bad_block(offset, length)) return -EIO;
  wait_if_slow(offset, length);
  // The disk may have vanished while this request was waiting.
  if (vanished.load(std::memory_order_acquire)) return -EIO;
  return 0;
}

// One line per request, written whole with O_APPEND so that lines of
// requests served at once never interleave.
void log_request(char kind, uint64_t offset, uint64_t length, unsigned inflight) {
  if (log_fd < 0) return;
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%c %" PRIu64 " %" PRIu64 " %u\n", kind, offset, length, inflight);
  if (n > 0) (void)!write(log_fd, line, static_cast<size_t>(n));
}

// Counts a data request in service for its lifetime and logs its arrival.
class InService {
 public:
  InService(char kind, uint64_t offset, uint64_t length)
      : count_(kind == 'W' ? writes_in_service : reads_in_service) {
    const unsigned now = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    log_request(kind, offset, length, now);
  }
  ~InService() { count_.fetch_sub(1, std::memory_order_acq_rel); }
  InService(const InService&) = delete;
  InService& operator=(const InService&) = delete;

 private:
  std::atomic<unsigned>& count_;
};

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (std::strcmp(path, kDiskPath) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(apparent_size.load(std::memory_order_acquire));
  } else if (std::strcmp(path, kControlPath) == 0) {
    st->st_mode = S_IFREG | 0200;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  for (const char* name : {".", "..", kDiskPath + 1, kControlPath + 1})
    filler(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi) {
  if (std::strcmp(path, kDiskPath) != 0 && std::strcmp(path, kControlPath) != 0) return -ENOENT;
  // Every read and write must reach the server, or the page cache would hide the faults.
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int fs_truncate(const char* path, off_t size, struct fuse_file_info*) {
  if (std::strcmp(path, kControlPath) == 0) return 0;
  if (std::strcmp(path, kDiskPath) == 0)
    return static_cast<uint64_t>(size) == apparent_size.load(std::memory_order_acquire) ? 0 : -EPERM;
  return -ENOENT;
}

int fs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  if (std::strcmp(path, kDiskPath) != 0) return -EACCES;
  const InService counted('R', static_cast<uint64_t>(offset), size);
  uint64_t length = clipped_length(offset, size);
  if (int refused = admit_data_request(static_cast<uint64_t>(offset), length); refused != 0) return refused;
  if (hits_unreadable_block(static_cast<uint64_t>(offset), length)) return -EIO;
  if (hits_bad_sector(static_cast<uint64_t>(offset), length)) return -EIO;
  if (fails_flaky_read(static_cast<uint64_t>(offset), length)) return -EIO;
  if (int failed = read_backing(buf, length, static_cast<uint64_t>(offset)); failed != 0) return failed;
  corrupt_read(buf, length, static_cast<uint64_t>(offset));
  return static_cast<int>(length);
}

int write_control(const char* buf, size_t size) {
  std::string command(buf, size);
  while (!command.empty() && (command.back() == '\n' || command.back() == ' ')) command.pop_back();
  if (command == "vanish") {
    vanished.store(true, std::memory_order_release);
    return static_cast<int>(size);
  }
  const std::string at = "vanish-at ", resize = "size ";
  const bool resizing = command.rfind(resize, 0) == 0;
  if (!resizing && command.rfind(at, 0) != 0) return -EINVAL;
  const char* number = command.c_str() + (resizing ? resize.size() : at.size());
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(number, &end, 10);
  if (errno != 0 || end == number || *end != '\0') return -EINVAL;
  if (resizing)
    apparent_size.store(value, std::memory_order_release);
  else
    vanish_from_block.store(value, std::memory_order_release);
  return static_cast<int>(size);
}

int fs_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  if (std::strcmp(path, kControlPath) == 0) return write_control(buf, size);
  if (std::strcmp(path, kDiskPath) != 0) return -ENOENT;
  const InService counted('W', static_cast<uint64_t>(offset), size);
  uint64_t length = clipped_length(offset, size);
  if (length == 0 && size > 0) return -ENOSPC;
  if (int refused = admit_data_request(static_cast<uint64_t>(offset), length); refused != 0) return refused;
  if (hits_unwritable_block(static_cast<uint64_t>(offset), length)) return -EIO;
  if (int failed = write_backing(buf, length, static_cast<uint64_t>(offset)); failed != 0) return failed;
  heal_pending(static_cast<uint64_t>(offset), length);
  written.store(true, std::memory_order_release);
  return static_cast<int>(length);
}

int fs_fsync(const char* path, int, struct fuse_file_info*) {
  if (std::strcmp(path, kDiskPath) != 0) return 0;
  log_request('F', 0, 0, writes_in_service.load(std::memory_order_acquire));
  if (vanished.load(std::memory_order_acquire) || config.fail_flush) return -EIO;
  if (config.fail_flush_once && written.load(std::memory_order_acquire) &&
      !flush_failed_once.exchange(true, std::memory_order_acq_rel))
    return -EIO;
  if (config.slow_flush_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(config.slow_flush_ms));
  return fdatasync(backing_fd) == 0 ? 0 : -errno;
}

void* fs_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  // A stat always asks the server, so that a changed size reaches the kernel at once.
  cfg->attr_timeout = 0;
  return nullptr;
}

struct fuse_operations make_operations() {
  struct fuse_operations operations {};
  operations.getattr = fs_getattr;
  operations.truncate = fs_truncate;
  operations.open = fs_open;
  operations.read = fs_read;
  operations.write = fs_write;
  operations.fsync = fs_fsync;
  operations.readdir = fs_readdir;
  operations.init = fs_init;
  return operations;
}

// Exits when the parent's end of the pipe closes, whichever way the parent
// ended; returns when the server shuts down normally (stop_fd readable).
void watch_parent(int parent_fd, int stop_fd) {
  struct pollfd watched[2] = {{parent_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int ready = poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || watched[1].revents != 0) return;
    if (watched[0].revents != 0) break;
  }
  umount2(config.mountpoint.c_str(), MNT_DETACH);
  _exit(0);
}

// Owns the parent watch thread and stops it before the server exits.
class ParentWatch {
 public:
  explicit ParentWatch(int parent_fd) {
    if (parent_fd < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
    watcher_ = std::thread(watch_parent, parent_fd, stop_pipe_[0]);
  }
  ~ParentWatch() {
    if (!watcher_.joinable()) return;
    close(stop_pipe_[1]);
    watcher_.join();
    close(stop_pipe_[0]);
  }
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

 private:
  int stop_pipe_[2] = {-1, -1};
  std::thread watcher_;
};

// fuse_new may grow the argument list on the heap.
struct ArgsOwner {
  struct fuse_args* args;
  ~ArgsOwner() { fuse_opt_free_args(args); }
};

void report_ready() {
  if (config.ready_fd < 0) return;
  char byte = '1';
  while (write(config.ready_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(config.ready_fd);
}

}  // namespace

int main(int argc, char** argv) {
  parse_arguments(argc, argv);
  apparent_size.store(config.size_bytes, std::memory_order_release);
  backing_fd = open(config.backing_path.c_str(), O_RDWR | O_CLOEXEC);
  if (backing_fd < 0) {
    std::fprintf(stderr, "faultyfs: cannot open %s: %s\n", config.backing_path.c_str(), std::strerror(errno));
    return 1;
  }
  if (!config.log_path.empty()) {
    log_fd = open(config.log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log_fd < 0) {
      std::fprintf(stderr, "faultyfs: cannot make %s: %s\n", config.log_path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  const char* fuse_argv[] = {"faultyfs", "-o", "fsname=vardo-rig-faultyfs,subtype=faultyfs,allow_other"};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fuse_argv));
  const struct fuse_operations operations = make_operations();
  ArgsOwner args_owner{&args};
  struct fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
  if (fs == nullptr) return 1;
  if (fuse_mount(fs, config.mountpoint.c_str()) != 0) {
    fuse_destroy(fs);
    return 1;
  }
  if (fuse_set_signal_handlers(fuse_get_session(fs)) != 0) {
    fuse_unmount(fs);
    fuse_destroy(fs);
    return 1;
  }
  int result = 0;
  {
    ParentWatch parent_watch(config.parent_fd);
    report_ready();
    struct fuse_loop_config* loop_config = fuse_loop_cfg_create();
    // A slow request holds its thread; the others keep answering.
    fuse_loop_cfg_set_max_threads(loop_config, 16);
    fuse_loop_cfg_set_idle_threads(loop_config, 4);
    result = fuse_loop_mt(fs, loop_config);
    fuse_loop_cfg_destroy(loop_config);
  }
  fuse_remove_signal_handlers(fuse_get_session(fs));
  fuse_unmount(fs);
  fuse_destroy(fs);
  return result == 0 ? 0 : 1;
}
