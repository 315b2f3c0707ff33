// SPDX-License-Identifier: GPL-2.0-or-later
#include "rig.h"

#include "line_match.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

// glibc's major()/minor() macros would swallow the member functions of the same names.
#undef major
#undef minor

// Gives tests disposable block devices, sandboxed programs, child processes and tmux sessions, and
// takes them down again in the destructors of the State structs. A disk starts as a sparse file in
// /dev/shm that a loop device exposes, either directly or through the mount of a faultyfs server,
// which adds the faults. Child processes start through spawn() as leaders of their own process
// groups, so a kill reaches their descendants too, and polling loops with deadlines collect their
// output. Loop descriptors are registered in owned_fds so that loop_detaches() can tell the rig's
// own hold on a device from a foreign one. Failures leave as exceptions from fail(), and a
// half-built object is still cleaned up because its State already exists.
extern char** environ;

namespace rig {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kSectorBytes = 512;
constexpr size_t kIoChunkBytes = 1 << 20;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("rig: " + what); }

[[noreturn]] void fail_errno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

void warn(const std::string& what) { std::fprintf(stderr, "rig: warning: %s\n", what.c_str()); }

// Deadlines use the steady clock, so setting the system time neither shortens nor stretches a
// timeout. Fractions count: 2.5 is two and a half seconds.
Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Clamped at 0 because poll() takes a negative timeout as "wait for ever". The cast rounds down,
// so with 0.9 ms left this gives 0 and the caller's loop goes round once more.
int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A move-only owner of a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  // Closes the descriptor held so far before taking over the other one, which is left at -1, so
  // each descriptor has one owner and is closed once.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller without closing it; from then on closing it is the caller's
  // task.
  int release() { return std::exchange(fd_, -1); }
  // Without an argument this just closes and leaves -1 behind, so a later reset or the destructor
  // does nothing.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// O_CLOEXEC is added for all callers: a descriptor inherited by a spawned program could keep a
// loop device or a pipe open after the rig has closed its own.
Fd open_or_throw(const std::string& path, int flags, mode_t mode = 0) {
  Fd fd(open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) fail_errno("cannot open " + path);
  return fd;
}

// Positioned writes leave the file offset alone, and a short write goes on where it stopped: if
// 4096 bytes of a chunk were taken, the next call starts at data + 4096 and offset + 4096.
void write_all(int fd, const char* data, size_t length, uint64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t put = pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) fail_errno("write failed");
    done += static_cast<size_t>(put);
  }
}

// Replaces the content of an existing file in place. The mode counts only when the file is
// created, and the umask is taken off it.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  Fd fd = open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  write_all(fd.get(), content.data(), content.size(), 0);
}

// The rig's names carry the pid of the test process, so that the cleanup
// script can tell leftovers of a dead test from things a running test uses.
std::string rig_name(const std::string& prefix) { return prefix + std::to_string(getpid()) + "-XXXXXX"; }

// mkdtemp() overwrites the six X in the string itself, so pattern holds the real name afterwards.
// For pid 1234 and prefix "vardo-rig-fuse-" the directory is /tmp/vardo-rig-fuse-1234- plus six
// characters.
std::string make_temp_dir(const std::string& prefix) {
  std::string pattern = "/tmp/" + rig_name(prefix);
  if (mkdtemp(pattern.data()) == nullptr) fail_errno("cannot make a directory like " + pattern);
  return pattern;
}

// An empty path means that the constructor failed before it had made the directory. Errors go into
// an error_code, since this runs in destructors, where an exception would end the process.
void remove_tree(const std::string& path) noexcept {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// ---- rig-owned descriptors, so that loop_detaches() can ignore them ----

std::mutex owned_fds_mutex;
// Holds bare descriptor numbers, which the kernel hands out again after a close. An entry must
// therefore go before its descriptor is closed, or an unrelated file under the same number would
// be passed over.
std::set<int> owned_fds;

void own_fd(int fd) {
  std::lock_guard<std::mutex> lock(owned_fds_mutex);
  owned_fds.insert(fd);
}

void disown_fd(int fd) {
  std::lock_guard<std::mutex> lock(owned_fds_mutex);
  owned_fds.erase(fd);
}

bool is_owned_fd(int fd) {
  std::lock_guard<std::mutex> lock(owned_fds_mutex);
  return owned_fds.count(fd) != 0;
}

// ---- loop devices ----

struct Loop {
  Fd fd;  // held open: with autoclear the kernel detaches the loop when the last opener closes
  std::string path;
  unsigned number = 0;
  dev_t rdev = 0;
};

// The kernel shows the loop directory in sysfs only while a backing file is attached, so its
// existence is the answer and the device need not be opened, which would itself hold it.
bool loop_is_bound(unsigned number) {
  struct stat st;
  return stat(("/sys/block/loop" + std::to_string(number) + "/loop").c_str(), &st) == 0;
}

// Another attacher (a parallel test) may take the free device between the
// query and the configure; then the next free one is tried.
// sector_bytes: the loop device's logical sector size (its block_size).
Loop attach_loop(int backing_fd, const std::string& backing_path, bool direct_io, unsigned sector_bytes = 512) {
  Fd control = open_or_throw("/dev/loop-control", O_RDWR);
  // A node that is missing and a device that was taken both use up an attempt. With 10 ms of sleep
  // for a missing node, the wait for devtmpfs ends after about half a second.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) fail_errno("LOOP_CTL_GET_FREE");
    std::string path = "/dev/loop" + std::to_string(number);
    Fd loop_fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop_fd.valid()) {
      // devtmpfs may not have made the node yet.
      if (errno == ENOENT) {
        sleep_ms(10);
        continue;
      }
      fail_errno("cannot open " + path);
    }
    // Zeroed, so that offset and size limit are 0, which binds the whole backing file, and so that
    // the name copied below ends in a null byte.
    struct loop_config config;
    std::memset(&config, 0, sizeof config);
    config.fd = static_cast<__u32>(backing_fd);
    config.block_size = sector_bytes;
    // With autoclear the device detaches at its last close, so a test that crashes leaves no
    // attached loop behind once its descriptors are gone.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (direct_io ? LO_FLAGS_DIRECT_IO : 0);
    // The name is only what tools display and is cut to fit; the kernel binds the file through
    // config.fd.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), backing_path.c_str(), LO_NAME_SIZE - 1);
    int configured = ioctl(loop_fd.get(), LOOP_CONFIGURE, &config);
    // EINVAL with direct I/O requested leads to one more try with buffered I/O. The caller is not
    // told; FaultyDisk::loop_direct_io() reads back which of the two is in force.
    if (configured != 0 && errno == EINVAL && direct_io) {
      config.info.lo_flags &= ~static_cast<__u32>(LO_FLAGS_DIRECT_IO);
      configured = ioctl(loop_fd.get(), LOOP_CONFIGURE, &config);
    }
    if (configured != 0) {
      // Somebody else bound this device after the query. loop_fd closes as the iteration ends, and
      // the next query yields another number.
      if (errno == EBUSY) continue;
      fail_errno("LOOP_CONFIGURE on " + path + " for " + backing_path);
    }
    // A BLKROSET of an earlier holder of this number outlives its detach:
    // the test's disk is writable, as a new disk is.
    int writable = 0;
    if (ioctl(loop_fd.get(), BLKROSET, &writable) != 0) fail_errno("BLKROSET 0 on " + path);
    struct stat st;
    if (fstat(loop_fd.get(), &st) != 0) fail_errno("stat " + path);
    // Registered before the move: moving an Fd keeps the descriptor's number, so the entry stays
    // right for the Loop returned.
    own_fd(loop_fd.get());
    return Loop{std::move(loop_fd), path, static_cast<unsigned>(number), st.st_rdev};
  }
  fail("no free loop device after 50 attempts");
}

// While the device is open, LOOP_CLR_FD only marks it for autoclear: the
// detach happens when the rig's descriptor closes, or, if another process
// still holds the device, when that one closes it.
void detach_loop(Loop& loop) noexcept {
  // Makes the call harmless for a State whose constructor failed before the attach, and for a loop
  // already detached.
  if (!loop.fd.valid()) return;
  ioctl(loop.fd.get(), LOOP_CLR_FD);
  // Must come before the close, because another thread may get the same number as soon as it is
  // free.
  disown_fd(loop.fd.get());
  loop.fd.reset();
  // The detach may finish a little after the close. The callers go on to unmount or unlink what
  // lies under the device, so this waits up to 2 s for the binding to go and otherwise only warns.
  auto deadline = deadline_after(2.0);
  while (loop_is_bound(loop.number) && Clock::now() < deadline) sleep_ms(5);
  if (loop_is_bound(loop.number))
    warn(loop.path + " is still attached: another process holds it open; it detaches when that one closes it");
}

// Drops the block device's page cache, so reads see what was written to the backing file.
void drop_block_cache(int fd) noexcept { ioctl(fd, BLKFLSBUF, 0); }

// A one-to-one mixing of 64-bit values: adding a constant, xor with a right shift and multiplying
// by an odd number can each be undone. Different inputs therefore give different outputs, and
// neighbouring ones look unrelated.
uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Each 8-byte word depends on the seed and on its own position, so the same call gives the same
// content again, and a block copied to the wrong place differs from what belongs there.
void write_pattern(const std::string& path, uint64_t size_bytes, uint32_t seed) {
  Fd fd = open_or_throw(path, O_WRONLY);
  std::vector<uint64_t> words(kIoChunkBytes / sizeof(uint64_t));
  // The seed sits from bit 40 upwards and the word index below it, so the two do not mix on disks
  // of up to 8 TiB, which is 2^40 words of 8 bytes.
  uint64_t key = static_cast<uint64_t>(seed) << 40;
  for (uint64_t offset = 0; offset < size_bytes; offset += kIoChunkBytes) {
    // The last chunk may be shorter: of 1.5 MiB the second one writes 524288 bytes, though the
    // whole buffer is computed.
    size_t length = static_cast<size_t>(std::min<uint64_t>(kIoChunkBytes, size_bytes - offset));
    // The index counts from the start of the disk, not of the chunk: at offset 1048576 the first
    // word has index 131072.
    for (size_t i = 0; i < words.size(); ++i) words[i] = splitmix64(key ^ (offset / sizeof(uint64_t) + i));
    write_all(fd.get(), reinterpret_cast<const char*>(words.data()), length, offset);
  }
}

// Whole sectors are a precondition of the later divisions by 512, which would otherwise drop the
// remainder.
void check_disk_size(uint64_t size_bytes) {
  if (size_bytes == 0 || size_bytes % kSectorBytes != 0)
    fail("a disk size must be a positive multiple of 512, not " + std::to_string(size_bytes));
}

// The file lives in memory and is all hole at first, so a large disk costs only the pages that get
// written. It stays after the descriptor closes; the caller's State has to unlink it.
std::string make_backing_file(uint64_t size_bytes) {
  std::string pattern = "/dev/shm/" + rig_name("vardo-rig-");
  Fd fd(mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) fail_errno("cannot make a backing file in /dev/shm");
  if (ftruncate(fd.get(), static_cast<off_t>(size_bytes)) != 0) {
    // unlink() may change errno, and the message below must name the reason why ftruncate()
    // failed.
    int saved = errno;
    unlink(pattern.c_str());
    errno = saved;
    fail_errno("cannot size " + pattern);
  }
  return pattern;
}

// ---- processes ----

std::once_flag sigpipe_once;

// With SIGPIPE ignored, a write to a child that has closed its stdin returns EPIPE, which
// write_some() handles, where the signal would end the test process. The setting holds for the
// whole process; spawn() undoes it for the children.
void ignore_sigpipe() {
  std::call_once(sigpipe_once, [] { signal(SIGPIPE, SIG_IGN); });
}

std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Inherited entries whose name is in removed or extra_env are left out, then extra_env is
// appended. With "PATH=/x" as an extra the inherited PATH goes and only the new one remains; a
// name in both lists keeps its extra value.
std::vector<std::string> build_environment(const std::vector<std::string>& extra_env,
                                           const std::vector<std::string>& removed = {}) {
  std::set<std::string> overridden(removed.begin(), removed.end());
  for (const std::string& entry : extra_env) overridden.insert(env_name(entry));
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (overridden.count(env_name(*entry)) == 0) env.emplace_back(*entry);
  for (const std::string& entry : extra_env) env.push_back(entry);
  return env;
}

std::string env_value(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& entry : env)
    if (env_name(entry) == name) return entry.substr(name.size() + 1);
  return "";
}

// Searches the PATH of the environment the child will get, not the rig's own, so a directory put
// in front through extra_env decides which program starts. A name with a slash is taken as it is,
// and an empty PATH entry stands for the current directory.
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::stringstream path(env_value(env, "PATH"));
  std::string dir;
  while (std::getline(path, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  fail("program not found in PATH: " + program);
}

// The pointers lead into the given strings, so that vector must outlive the result and stay
// unchanged meanwhile. The closing null is what ends argv and envp for exec.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Pipe {
  Fd read_end, write_end;
};

// Both ends close on exec, so a child holds only the ends that spawn() duplicates for it. A stray
// copy of a write end in some other child would keep the reader from seeing end of file.
Pipe make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail_errno("pipe2");
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// The flag belongs to the open file description. The two ends of a pipe have separate ones, so the
// child's end keeps blocking as programs expect.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Starts argv as the leader of a new process group with the given
// descriptors as its stdin, stdout, stderr and, after them, extra descriptors
// at 3, 4, ...
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int stdin_fd, int stdout_fd,
            int stderr_fd, const std::vector<int>& extra_fds = {}) {
  if (argv.empty()) fail("spawn: empty argv");
  ignore_sigpipe();
  std::string program = resolve_program(argv[0], env);

  // Moved above the targets first, so that no source is overwritten by an
  // earlier dup2 and none is already its target (which would keep close-on-exec).
  std::vector<Fd> high_fds;
  for (int fd : extra_fds) {
    // The copies get numbers from 10 upwards, clear of the targets from 3 for up to seven extras.
    // For extras {5, 3}, a direct dup2 of 5 onto 3 would destroy the second source before its
    // turn. The copies close when this function returns.
    high_fds.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 10));
    if (!high_fds.back().valid()) fail_errno("F_DUPFD_CLOEXEC");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  int sources[] = {stdin_fd, stdout_fd, stderr_fd};
  // A negative source leaves that stream as inherited. FaultyDisk uses this, so the server's error
  // messages appear on the test's own stderr.
  for (int i = 0; i < 3; ++i)
    if (sources[i] >= 0) posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
  for (size_t i = 0; i < high_fds.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, high_fds[i].get(), static_cast<int>(3 + i));

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // ignored SIGPIPE, among others, and would not die of a broken pipe as it normally does.
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  // Group 0 means a new group named after the child's own pid, which is why killpg(pid) elsewhere
  // reaches the child and its descendants but not the test.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The signal sets and the group above take effect only through these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env = c_strings(env);
  int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn() returns the error number and need not set errno, which fail_errno() reads.
  if (error != 0) {
    errno = error;
    fail_errno("cannot start " + program);
  }
  return pid;
}

// One of the two results carries the news: an exit with 3 gives 3 and 0, a death by signal 9 gives
// -1 and 9.
void decode_wait_status(int status, int* exit_status, int* term_signal) {
  *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  *term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Waits for a child of ours up to the deadline; true when reaped.
bool reap_until(pid_t pid, Clock::time_point deadline, int* status) {
  // The child is asked at least once, even when the deadline has already passed. If it is no
  // longer ours the call counts as success and leaves *status alone, so callers start it at 0.
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;  // not ours any more
    if (Clock::now() >= deadline) return false;
    sleep_ms(2);
  }
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping one and opening again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// ---- prerequisites ----

bool in_path(const std::string& program) {
  try {
    resolve_program(program, build_environment({}));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// 0 when a child may make a mount namespace, else the child's errno.
int mount_namespace_error() {
  // The attempt runs in a forked child because unshare() would move the test process itself into
  // the new namespace. The exit status carries errno back, hence the limit to 8 bits; _exit()
  // skips the parent's exit handlers and buffered output.
  pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : (errno & 0xff));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that did not exit normally has no errno to report, so it is counted as a refusal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : EPERM;
}

// Names the first thing missing, "" if nothing is. Root is checked first, as the later checks mean
// little without it.
std::string find_missing_base() {
  if (geteuid() != 0) return "the test rig needs root (loop devices, mount namespaces)";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no usable /dev/loop-control (loop devices)";
  for (const char* tool : {"losetup", "unshare", "mount", "mknod", "cp"})
    if (!in_path(tool)) return std::string("no ") + tool + " in PATH";
  if (access(RIG_SANDBOX_PATH, X_OK) != 0) return "sandbox script missing: " RIG_SANDBOX_PATH;
  struct stat st;
  if (stat("/sys/block", &st) != 0 || !S_ISDIR(st.st_mode)) return "no /sys/block";
  if (int error = mount_namespace_error(); error != 0)
    return std::string("cannot make a mount namespace: ") + std::strerror(error);
  return "";
}

std::string find_missing_fuse() {
  Fd fuse(open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!fuse.valid()) return std::string("no usable /dev/fuse: ") + std::strerror(errno);
  if (access(RIG_FAULTYFS_PATH, X_OK) != 0) return "faultyfs not built: " RIG_FAULTYFS_PATH;
  return "";
}

}  // namespace

// The statics make each group of checks run once per process, at first use, and later calls return
// the stored answer. The FUSE checks wait until a caller needs them and the base ones have passed.
std::string missing_prerequisites(bool need_fuse) {
  static const std::string base = find_missing_base();
  if (!base.empty() || !need_fuse) return base;
  static const std::string fuse = find_missing_fuse();
  return fuse;
}

// ---------------------------------------------------------------- TestDisk

struct TestDisk::State {
  std::string backing;
  uint64_t size = 0;
  Loop loop;

  // The loop goes before its backing file. This also runs when the TestDisk constructor throws
  // halfway, since state_ is complete by then; the empty path and the invalid descriptor mark what
  // was never made.
  ~State() {
    detach_loop(loop);
    if (!backing.empty()) unlink(backing.c_str());
  }
};

TestDisk::TestDisk(uint64_t size_bytes) : state_(std::make_unique<State>()) {
  check_disk_size(size_bytes);
  state_->size = size_bytes;
  state_->backing = make_backing_file(size_bytes);
  // Needed only for the attach: the loop device keeps its own reference to the file, so this
  // descriptor may close at the end of the constructor.
  Fd backing = open_or_throw(state_->backing, O_RDWR);
  state_->loop = attach_loop(backing.get(), state_->backing, false);
}

// Destructor and moves are defaulted here, where State is complete, because unique_ptr must be
// able to delete it. A moved-from disk has no State left and may only be destroyed or assigned to.
TestDisk::~TestDisk() = default;
TestDisk::TestDisk(TestDisk&&) noexcept = default;
TestDisk& TestDisk::operator=(TestDisk&&) noexcept = default;

const std::string& TestDisk::device() const { return state_->loop.path; }
unsigned TestDisk::major() const { return gnu_dev_major(state_->loop.rdev); }
unsigned TestDisk::minor() const { return gnu_dev_minor(state_->loop.rdev); }
const std::string& TestDisk::backing_file() const { return state_->backing; }
uint64_t TestDisk::size() const { return state_->size; }

// The pattern goes into the backing file beneath the loop device, so pages the device had already
// cached would still show the old content without the flush.
void TestDisk::fill_pattern(uint32_t seed) {
  write_pattern(state_->backing, state_->size, seed);
  drop_block_cache(state_->loop.fd.get());
}

// ---------------------------------------------------------------- FaultyDisk

struct FaultyDisk::State {
  std::string backing;
  std::string mountpoint;
  uint64_t size = 0;
  // How many bytes the backing file really holds; less than size for a disk that wraps.
  uint64_t backing_size = 0;
  pid_t server = -1;
  Fd parent_alive;  // the server exits when this write end closes
  Loop loop;
  std::string request_log;  // the server's --log file, "" without one

  // Waits 2 s for the server to leave by itself, then 1 s after SIGTERM, then up to 5 s after
  // SIGKILL. Setting server to -1 makes a second call, or one after kill_server(), do nothing.
  void stop_server() noexcept {
    if (server < 0) return;
    int status = 0;
    // With parent_alive closed the server unmounts and exits by itself.
    bool reaped = reap_until(server, deadline_after(2.0), &status);
    if (!reaped) {
      kill(server, SIGTERM);
      reaped = reap_until(server, deadline_after(1.0), &status);
    }
    if (!reaped) {
      kill(server, SIGKILL);
      reap_until(server, deadline_after(5.0), &status);
    }
    server = -1;
  }

  // The order matters. The loop goes first, while the server can still answer its last requests;
  // the lazy unmount works even if somebody has the mount open; closing parent_alive then tells
  // the server to end. Only after that can the empty mountpoint and the files be removed.
  ~State() {
    detach_loop(loop);
    if (!mountpoint.empty()) umount2(mountpoint.c_str(), MNT_DETACH);
    parent_alive.reset();
    stop_server();
    if (!mountpoint.empty()) rmdir(mountpoint.c_str());
    if (!backing.empty()) unlink(backing.c_str());
    if (!request_log.empty()) unlink(request_log.c_str());
  }
};

namespace {

std::vector<std::string> faultyfs_argv(const std::string& backing, uint64_t size_bytes,
                                       const std::vector<BlockRange>& bad, const std::vector<SlowRange>& slow,
                                       const ReadBackFaults& read_back, const SectorFaults& sectors,
                                       const std::string& request_log, const std::string& mountpoint) {
  // Turns the fault lists into options, with inclusive ranges written as "3-5" or, with a delay or
  // byte, "3-5:200". Ranges are checked here too, so a mistake throws in the test and does not
  // surface as a server that failed to start.
  std::vector<std::string> argv = {RIG_FAULTYFS_PATH, "--backing", backing, "--size", std::to_string(size_bytes)};
  for (const BlockRange& range : bad) {
    if (range.last < range.first) fail("a bad range ends before it starts");
    argv.insert(argv.end(), {"--bad", std::to_string(range.first) + "-" + std::to_string(range.last)});
  }
  for (const SlowRange& range : slow) {
    if (range.last < range.first) fail("a slow range ends before it starts");
    argv.insert(argv.end(), {"--slow", std::to_string(range.first) + "-" + std::to_string(range.last) + ":" +
                                           std::to_string(range.delay_ms)});
  }
  for (const CorruptRange& range : read_back.corrupt) {
    if (range.last < range.first) fail("a corrupt range ends before it starts");
    if (range.byte_in_block >= kBlock) fail("a corrupt byte past its block");
    argv.insert(argv.end(), {"--corrupt", std::to_string(range.first) + "-" + std::to_string(range.last) + ":" +
                                              std::to_string(range.byte_in_block)});
  }
  for (const BlockRange& range : read_back.unreadable) {
    if (range.last < range.first) fail("an unreadable range ends before it starts");
    argv.insert(argv.end(), {"--unreadable", std::to_string(range.first) + "-" + std::to_string(range.last)});
  }
  for (const BlockRange& range : read_back.unwritable) {
    if (range.last < range.first) fail("an unwritable range ends before it starts");
    argv.insert(argv.end(), {"--unwritable", std::to_string(range.first) + "-" + std::to_string(range.last)});
  }
  // Both sector lists share one form, so the loop pairs each option name with a pointer to its
  // list.
  for (const auto& [option, ranges] : {std::pair{"--bad-sectors", &sectors.bad}, {"--pending", &sectors.pending}})
    for (const SectorRange& range : *ranges) {
      if (range.last < range.first) fail("a sector range ends before it starts");
      argv.insert(argv.end(), {option, std::to_string(range.first) + "-" + std::to_string(range.last)});
    }
  if (read_back.wrap) argv.push_back("--wrap");
  if (read_back.wrap_at != 0) argv.insert(argv.end(), {"--wrap-at", std::to_string(read_back.wrap_at)});
  if (read_back.fail_flush) argv.push_back("--fail-flush");
  if (read_back.fail_flush_once) argv.push_back("--fail-flush-once");
  for (const SlowRange& range : read_back.flaky) {
    if (range.last < range.first) fail("a flaky range ends before it starts");
    argv.insert(argv.end(), {"--flaky", std::to_string(range.first) + "-" + std::to_string(range.last) + ":" +
                                            std::to_string(range.delay_ms)});
  }
  if (read_back.slow_flush_ms != 0)
    argv.insert(argv.end(), {"--slow-flush", std::to_string(read_back.slow_flush_ms)});
  if (!request_log.empty()) argv.insert(argv.end(), {"--log", request_log});
  // The numbers 3 and 4 rest on the order of extra descriptors in the FaultyDisk constructor: the
  // write end of ready first, then the read end of alive. Changing one place means changing the
  // other.
  argv.insert(argv.end(), {"--ready-fd", "3", "--parent-fd", "4", mountpoint});
  return argv;
}

// The server writes one byte once mounted; end of file means it failed.
void wait_for_server_ready(int ready_fd, pid_t server) {
  struct pollfd watched = {ready_fd, POLLIN, 0};
  auto deadline = deadline_after(10.0);
  for (;;) {
    // The timeout is worked out anew on each round, so interrupted polls do not extend the 10 s.
    int ready = poll(&watched, 1, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) fail("faultyfs (pid " + std::to_string(server) + ") did not report ready in 10 s");
    char byte = 0;
    // A return of 0 is end of file: the server ended without its byte. This shows only because the
    // constructor has closed the rig's own copy of the write end.
    ssize_t got = read(ready_fd, &byte, 1);
    if (got == 1) return;
    if (got < 0 && errno == EINTR) continue;
    fail("faultyfs failed to mount (see its message above)");
  }
}

}  // namespace

FaultyDisk::FaultyDisk(uint64_t size_bytes, std::vector<BlockRange> bad, std::vector<SlowRange> slow,
                       ReadBackFaults read_back, SectorFaults sectors, DiskPath path)
    : state_(std::make_unique<State>()) {
  check_disk_size(size_bytes);
  if (read_back.wrap && size_bytes % 1024 != 0) fail("a wrapping disk's half must be whole sectors");
  State& s = *state_;
  s.size = size_bytes;
  // This must come out the same as backing_size() in the server, where wrap_at also takes
  // precedence over wrap. With wrap alone an 8 MiB disk stores 4 MiB.
  s.backing_size = read_back.wrap ? size_bytes / 2 : size_bytes;
  if (read_back.wrap_at != 0) s.backing_size = std::min(size_bytes, read_back.wrap_at * kBlock);
  s.backing = make_backing_file(s.backing_size);
  s.mountpoint = make_temp_dir("vardo-rig-fuse-");
  // Beside the backing file, so that the cleanup finds it by the same name.
  if (path.log_requests) s.request_log = s.backing + "-requests";

  Pipe ready = make_pipe();
  Pipe alive = make_pipe();
  s.server = spawn(faultyfs_argv(s.backing, size_bytes, bad, slow, read_back, sectors, s.request_log, s.mountpoint),
                   build_environment({}), -1, -1, -1,
                   {ready.write_end.get(), alive.read_end.get()});
  // The rig's copies of the server's ends must go before the wait below: while this write end is
  // open, a server that dies produces no end of file and the failure is noticed only after 10 s.
  ready.write_end.reset();
  alive.read_end.reset();
  // From here on State holds the rig's end of this pipe, so the server sees a hang-up on teardown,
  // after a throw below, or when the test process dies.
  s.parent_alive = std::move(alive.write_end);
  wait_for_server_ready(ready.read_end.get(), s.server);

  // Can be opened only once the server has reported ready; before that the mountpoint is an empty
  // directory. The loop device keeps its own reference, so the descriptor may close afterwards.
  Fd disk_file = open_or_throw(s.mountpoint + "/disk", O_RDWR);
  s.loop = attach_loop(disk_file.get(), s.mountpoint + "/disk", path.loop_direct_io, sectors.logical_sector_bytes);
}

// Asks sysfs what the kernel settled on, as attach_loop() may have fallen back to buffered I/O. An
// attribute that cannot be read counts as off.
bool FaultyDisk::loop_direct_io() const {
  std::ifstream dio("/sys/block/loop" + std::to_string(state_->loop.number) + "/loop/dio");
  int on = 0;
  return static_cast<bool>(dio >> on) && on == 1;
}

// Reads the log up to the first line that does not parse, such as "R 65536 4096 1" cut short.
// Without request logging the list is empty, just as for a disk without requests.
std::vector<DiskRequest> FaultyDisk::requests() const {
  std::vector<DiskRequest> requests;
  if (state_->request_log.empty()) return requests;
  std::ifstream log(state_->request_log);
  DiskRequest r{};
  while (log >> r.kind >> r.offset >> r.bytes >> r.inflight) requests.push_back(r);
  return requests;
}

void FaultyDisk::clear_requests() {
  if (state_->request_log.empty()) return;
  // The server appends (O_APPEND): a truncation starts the log afresh.
  if (truncate(state_->request_log.c_str(), 0) != 0) fail_errno("truncating " + state_->request_log);
}

FaultyDisk::~FaultyDisk() = default;
FaultyDisk::FaultyDisk(FaultyDisk&&) noexcept = default;
FaultyDisk& FaultyDisk::operator=(FaultyDisk&&) noexcept = default;

const std::string& FaultyDisk::device() const { return state_->loop.path; }
unsigned FaultyDisk::major() const { return gnu_dev_major(state_->loop.rdev); }
unsigned FaultyDisk::minor() const { return gnu_dev_minor(state_->loop.rdev); }
uint64_t FaultyDisk::size() const { return state_->size; }
const std::string& FaultyDisk::backing_file() const { return state_->backing; }
const std::string& FaultyDisk::mountpoint() const { return state_->mountpoint; }
pid_t FaultyDisk::server_pid() const { return state_->server; }

// Writes past the server into the backing file, so no fault applies, no request is logged and no
// pending sector is healed. Only the stored bytes are filled; a wrapping disk shows them again
// further up.
void FaultyDisk::fill_pattern(uint32_t seed) {
  write_pattern(state_->backing, state_->backing_size, seed);
  drop_block_cache(state_->loop.fd.get());
}

namespace {

// The command goes out in a single write, since the server parses each write as a command of its
// own. A command it refuses comes back as a failed write and throws here.
void send_control(const FaultyDisk::State& s, const std::string& command) {
  if (s.server < 0) fail("vanish: the faultyfs server is gone");
  Fd control = open_or_throw(s.mountpoint + "/control", O_WRONLY);
  if (write(control.get(), command.data(), command.size()) != static_cast<ssize_t>(command.size()))
    fail_errno("vanish: writing the control file");
}

}  // namespace

void FaultyDisk::vanish() { send_control(*state_, "vanish\n"); }

void FaultyDisk::vanish_at(uint64_t block) { send_control(*state_, "vanish-at " + std::to_string(block) + "\n"); }

void FaultyDisk::resize(uint64_t bytes) {
  if (bytes % 512 != 0) fail("resize: not whole 512-byte sectors");
  send_control(*state_, "size " + std::to_string(bytes) + "\n");
  // More than a check: this stat makes the kernel fetch the new file size from the server, and
  // LOOP_SET_CAPACITY takes the size the kernel knows.
  struct stat st {};
  if (stat((state_->mountpoint + "/disk").c_str(), &st) != 0) fail_errno("resize: stat of the disk file");
  if (static_cast<uint64_t>(st.st_size) != bytes) fail("resize: the disk file kept its size");
  if (ioctl(state_->loop.fd.get(), LOOP_SET_CAPACITY, 0) != 0) fail_errno("resize: LOOP_SET_CAPACITY");
  // Changed last, so that size() keeps the old value if any step above throws.
  state_->size = bytes;
}

// SIGKILL leaves the server no chance to unmount, so the dead mount stays until the State
// destructor detaches it. With server at -1, later control commands throw.
void FaultyDisk::kill_server() {
  if (state_->server < 0) return;
  kill(state_->server, SIGKILL);
  int status = 0;
  reap_until(state_->server, deadline_after(5.0), &status);
  state_->server = -1;
}

// ---------------------------------------------------------------- Sandbox

struct Sandbox::State {
  std::string dir;
  std::vector<std::string> disk_lines;
  std::vector<std::string> extra_lines;
  std::string disks_table;  // "name major minor" per line, read by the sandbox script
  std::set<std::string> disk_names;

  ~State() { remove_tree(dir); }

  // Writes the file anew from both lists: header, blank line, disks, then the extra lines, which
  // therefore stay at the end even when a disk is added after them.
  void write_partitions() const {
    std::string text = "major minor  #blocks  name\n\n";
    for (const std::string& line : disk_lines) text += line + "\n";
    for (const std::string& line : extra_lines) text += line + "\n";
    write_file(dir + "/partitions", text);
  }
};

Sandbox::Sandbox() : state_(std::make_unique<State>()) {
  state_->dir = make_temp_dir("vardo-rig-sandbox-");
  std::filesystem::create_directories(state_->dir + "/sys-block");
  std::filesystem::create_directories(state_->dir + "/dev");
  // The sandbox's /run: its programs' disk locks meet there and nowhere else.
  std::filesystem::create_directories(state_->dir + "/run");
  chmod((state_->dir + "/run").c_str(), 0755);
  // What the programs see as /var/lib/vardo: the key that seals their
  // reports is the sandbox's, made by the first of them that keeps one.
  std::filesystem::create_directories(state_->dir + "/var-lib-vardo");
  // Set explicitly because the mode of a directory just created depends on the umask of the test
  // process.
  chmod((state_->dir + "/var-lib-vardo").c_str(), 0700);
  // Both files exist from the start, so a sandbox to which no disk is ever added still has an
  // empty table and a partitions list with its header.
  write_file(state_->dir + "/disks", "");
  state_->write_partitions();
}

Sandbox::~Sandbox() = default;
Sandbox::Sandbox(Sandbox&&) noexcept = default;
Sandbox& Sandbox::operator=(Sandbox&&) noexcept = default;

namespace {

// The name becomes a directory name and a field in tables split at blanks, hence no slash or white
// space. A final digit is refused as well: "sda" passes, "sda1" does not. The test of name.back()
// is reached only for a name that is not empty.
void check_whole_disk_name(const std::string& name) {
  bool plain = !name.empty() && name != "." && name != ".." &&
               name.find_first_of("/ \t\n") == std::string::npos;
  if (!plain || (name.back() >= '0' && name.back() <= '9'))
    fail("not a whole-disk name: \"" + name + "\"");
}

// The kernel's own layout of a /proc/partitions line: "%4d  %7d %10llu %s".
std::string partitions_line(unsigned major_number, unsigned minor_number, uint64_t kib, const std::string& name) {
  char line[256];
  std::snprintf(line, sizeof line, "%4u  %7u %10llu %s", major_number, minor_number,
                static_cast<unsigned long long>(kib), name.c_str());
  return line;
}

}  // namespace

void Sandbox::add_disk(const std::string& name, const std::string& device, uint64_t size_bytes,
                       std::optional<std::string> model) {
  // The checks on name and device come before the first change, so a disk refused by them leaves
  // the sandbox as it was.
  check_whole_disk_name(name);
  if (state_->disk_names.count(name) != 0) fail("disk name added twice: " + name);
  struct stat st;
  if (stat(device.c_str(), &st) != 0) fail_errno("cannot stat " + device);
  if (!S_ISBLK(st.st_mode)) fail(device + " is not a block device");
  unsigned major_number = gnu_dev_major(st.st_rdev), minor_number = gnu_dev_minor(st.st_rdev);

  State& s = *state_;
  s.disk_names.insert(name);
  // The size listed is the caller's and is not compared with the device, so a disk can be shown
  // with another capacity. The unit here is KiB, while the size file below counts 512-byte
  // sectors: 1 MiB is 1024 here and 2048 there.
  s.disk_lines.push_back(partitions_line(major_number, minor_number, size_bytes / 1024, name));
  s.write_partitions();
  s.disks_table += name + " " + std::to_string(major_number) + " " + std::to_string(minor_number) + "\n";
  write_file(s.dir + "/disks", s.disks_table);
  std::string device_dir = s.dir + "/sys-block/" + name + "/device";
  std::filesystem::create_directories(device_dir);
  // Three cases: no model makes no file, an empty model makes an empty file, and any other text is
  // written with a newline.
  if (model) write_file(device_dir + "/model", model->empty() ? "" : *model + "\n");
  // The attributes a whole disk's entry has, so that what looks a disk up by
  // its device number finds this one: the listed size, in 512-byte sectors.
  std::string disk_dir = s.dir + "/sys-block/" + name;
  write_file(disk_dir + "/dev", std::to_string(major_number) + ":" + std::to_string(minor_number) + "\n");
  write_file(disk_dir + "/size", std::to_string(size_bytes / 512) + "\n");
  for (const char* zero_attribute : {"ro", "removable", "hidden"})
    write_file(disk_dir + "/" + zero_attribute, "0\n");
  std::filesystem::create_directories(disk_dir + "/queue");
  write_file(disk_dir + "/queue/logical_block_size", "512\n");
  write_file(disk_dir + "/queue/physical_block_size", "512\n");
  write_file(disk_dir + "/queue/rotational", "0\n");
}

void Sandbox::set_disk_file(const std::string& name, const std::string& relative_path, const std::string& text) {
  if (state_->disk_names.count(name) == 0) fail("no disk " + name + " in the sandbox");
  // An absolute path would replace the sandbox directory when joined below, and ".." could climb
  // out of the entry. The test looks for two dots anywhere, so a name like "a..b" is refused too.
  if (relative_path.empty() || relative_path.front() == '/' || relative_path.find("..") != std::string::npos)
    fail("a disk file's path must lie inside its entry: " + relative_path);
  const std::filesystem::path path = std::filesystem::path(state_->dir) / "sys-block" / name / relative_path;
  std::filesystem::create_directories(path.parent_path());
  write_file(path.string(), text);
}

void Sandbox::add_partitions_line(const std::string& line) {
  state_->extra_lines.push_back(line);
  state_->write_partitions();
}

// Only builds the argument list and starts nothing; the result is meant for run() or Child. The
// "--" keeps the program's own options from being read as options of the sandbox script.
std::vector<std::string> Sandbox::command(const std::vector<std::string>& program_and_args) const {
  std::vector<std::string> argv = {RIG_SANDBOX_PATH, "--config", state_->dir, "--"};
  argv.insert(argv.end(), program_and_args.begin(), program_and_args.end());
  return argv;
}

const std::string& Sandbox::dir() const { return state_->dir; }
std::string Sandbox::run_dir() const { return state_->dir + "/run"; }
std::string Sandbox::seal_key_dir() const { return state_->dir + "/var-lib-vardo"; }

// ---------------------------------------------------------------- Child

struct Child::State {
  pid_t pid = -1;
  // Once this is set the kernel may give the pid to another process, so neither signals nor
  // waitpid() may use it any more.
  bool reaped = false;
  int exit_status = -1;
  int term_signal = 0;
  Fd stdin_fd, stdout_fd, stderr_fd;
  std::string out, err;

  // Kills the whole group, so helpers the child started go with it, and then reaps the child so
  // that no zombie is left.
  ~State() {
    if (pid > 0 && !reaped) {
      killpg(pid, SIGKILL);
      int status = 0;
      reap_until(pid, deadline_after(10.0), &status);
    }
  }

  // Appends what is readable now; closes a pipe at end of file.
  void read_available(Fd& fd, std::string& sink) {
    char buffer[65536];
    // Goes on until the pipe is empty, which relies on the descriptor being non-blocking: EAGAIN
    // means nothing more for now and keeps it open, while end of file or another error closes it.
    while (fd.valid()) {
      ssize_t got = read(fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
      } else if (got == 0) {
        fd.reset();
      } else if (errno != EINTR) {
        if (errno != EAGAIN) fd.reset();
        return;
      }
    }
  }

  // Both streams are read together, because a child stuck on a full stderr pipe would never write
  // the stdout a caller is waiting for.
  void drain() {
    read_available(stdout_fd, out);
    read_available(stderr_fd, err);
  }

  // Polls the output pipes (and stdin for writing when asked) for up to timeout_ms.
  void wait_for_io(int timeout_ms, bool want_stdin) {
    struct pollfd watched[3];
    nfds_t count = 0;
    if (stdout_fd.valid()) watched[count++] = {stdout_fd.get(), POLLIN, 0};
    if (stderr_fd.valid()) watched[count++] = {stderr_fd.get(), POLLIN, 0};
    if (want_stdin && stdin_fd.valid()) watched[count++] = {stdin_fd.get(), POLLOUT, 0};
    // With both output pipes at end of file there is nothing to poll; sleeping keeps the calling
    // loops from spinning until the child exits.
    if (count == 0) {
      sleep_ms(timeout_ms);
      return;
    }
    // The result does not matter: after a timeout or an interruption drain() finds nothing to read
    // and returns at once.
    poll(watched, count, timeout_ms);
    drain();
  }

  // The last drain picks up what the child wrote just before it ended. It cannot hang on a
  // descendant that still has the pipe open, since the reads do not block.
  void note_exit(int status) {
    reaped = true;
    decode_wait_status(status, &exit_status, &term_signal);
    drain();
  }

  bool try_reap() {
    if (reaped) return true;
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) note_exit(status);
    return reaped;
  }

  // Writes what it can without blocking; returns the bytes written, 0 if stdin is gone.
  size_t write_some(const char* data, size_t length) {
    // A return of 0 has two meanings, a full pipe or a closed stdin, so callers must look at
    // stdin_fd.valid() to know whether trying again makes sense.
    if (!stdin_fd.valid()) return 0;
    ssize_t put = write(stdin_fd.get(), data, length);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno == EAGAIN || errno == EINTR) return 0;
    stdin_fd.reset();  // EPIPE: the child closed its stdin
    return 0;
  }

  bool wait_for_output(const std::function<bool(const std::string&)>& found, double timeout_s) {
    auto deadline = deadline_after(timeout_s);
    for (;;) {
      // Reading comes before the test, so output already in the pipe counts even with a timeout of
      // 0. The test sees everything since the start, so text matched by an earlier wait matches
      // again.
      drain();
      if (found(out)) return true;
      // After end of file no new output can arrive, so the wait ends early.
      if (!stdout_fd.valid() || Clock::now() >= deadline) return false;
      wait_for_io(std::min(milliseconds_until(deadline), 50), false);
    }
  }
};

namespace {

void start_child(Child::State& s, const std::vector<std::string>& argv, std::vector<std::string> env) {
  // The child's ends stay in these locals and close on return. Otherwise the rig would itself hold
  // the write ends of stdout and stderr, and end of file would never come.
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  s.pid = spawn(argv, std::move(env), in.read_end.get(), out.write_end.get(), err.write_end.get());
  s.stdin_fd = std::move(in.write_end);
  s.stdout_fd = std::move(out.read_end);
  s.stderr_fd = std::move(err.read_end);
  for (const Fd* fd : {&s.stdin_fd, &s.stdout_fd, &s.stderr_fd}) set_nonblocking(fd->get());
}

// Collects output while it waits: a child that has more to write than a pipe holds would otherwise
// block and never exit.
bool wait_child_exit(Child::State& s, Clock::time_point deadline) {
  while (!s.try_reap()) {
    if (Clock::now() >= deadline) return false;
    s.wait_for_io(std::min(milliseconds_until(deadline), 10), false);
  }
  return true;
}

Result run_with_environment(const std::vector<std::string>& argv, const std::string& input, double timeout_s,
                            std::vector<std::string> env) {
  Child::State s;
  start_child(s, argv, std::move(env));
  auto deadline = deadline_after(timeout_s);
  size_t written = 0;
  // Writing takes turns with reading, because a child that echoes a large input stops reading once
  // its output pipe is full, and both sides would wait for each other. The loop also ends when the
  // child closes its stdin early.
  while (written < input.size() && s.stdin_fd.valid() && Clock::now() < deadline) {
    written += s.write_some(input.data() + written, input.size() - written);
    if (written < input.size()) s.wait_for_io(std::min(milliseconds_until(deadline), 50), true);
  }
  // Needed even for empty input: a program that reads to end of file would otherwise run into the
  // timeout.
  s.stdin_fd.reset();

  Result result;
  // On a timeout the group is killed, and the output gathered so far is still returned with
  // timed_out set. note_exit() marks the child as reaped, so the State destructor does not signal
  // it again.
  if (!wait_child_exit(s, deadline)) {
    result.timed_out = true;
    killpg(s.pid, SIGKILL);
    int status = 0;
    if (reap_until(s.pid, deadline_after(10.0), &status)) s.note_exit(status);
  }
  result.exit_status = s.exit_status;
  result.term_signal = s.term_signal;
  result.out = s.out;
  result.err = s.err;
  return result;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env)
    : state_(std::make_unique<State>()) {
  start_child(*state_, argv, build_environment(extra_env));
}

Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }

// Returns once all is written or the child has closed its stdin; the second case is not reported.
// Output is read meanwhile, so a child that answers as it reads does not block.
void Child::write_stdin(const std::string& s) {
  auto deadline = deadline_after(10.0);
  size_t done = 0;
  while (done < s.size() && state_->stdin_fd.valid()) {
    done += state_->write_some(s.data() + done, s.size() - done);
    if (done == s.size()) break;
    if (Clock::now() >= deadline) fail("write_stdin: the child read nothing for 10 s");
    state_->wait_for_io(50, true);
  }
}

void Child::close_stdin() { state_->stdin_fd.reset(); }

bool Child::wait_for_stdout(const std::string& needle, double timeout_s) {
  return state_->wait_for_output([&](const std::string& out) { return out.find(needle) != std::string::npos; },
                                 timeout_s);
}

// The pattern is tried line by line, so ^ and $ stand for the ends of a line, and no match can
// span two lines.
bool Child::wait_for_stdout_regex(const std::string& ecma_regex, double timeout_s) {
  return state_->wait_for_output([&](const std::string& out) { return any_line_matches(out, ecma_regex); },
                                 timeout_s);
}

// Returns a reference to the buffer itself, which grows with later calls on this Child; copy it to
// compare two moments.
const std::string& Child::stdout_text() {
  state_->drain();
  return state_->out;
}

const std::string& Child::stderr_text() {
  state_->drain();
  return state_->err;
}

// Goes to the child alone, not to its group, and is dropped once the child has been reaped.
void Child::signal(int sig) {
  if (!state_->reaped) kill(state_->pid, sig);
}

// After a timeout the child keeps running and the results are left unset. Once it has exited,
// further calls return the same values at once.
bool Child::wait_exit(double timeout_s, int* exit_status, int* term_signal) {
  if (!wait_child_exit(*state_, deadline_after(timeout_s))) return false;
  if (exit_status) *exit_status = state_->exit_status;
  if (term_signal) *term_signal = state_->term_signal;
  return true;
}

// ---------------------------------------------------------------- run

Result run(const std::vector<std::string>& argv, const std::string& input, double timeout_s,
           const std::vector<std::string>& extra_env) {
  return run_with_environment(argv, input, timeout_s, build_environment(extra_env));
}

// ---------------------------------------------------------------- Tmux

namespace {
// Numbers the sessions of this process, so each Tmux has a socket name and thus a server of its
// own: for pid 1234, vardo-rig-1234-0, then vardo-rig-1234-1.
std::atomic<unsigned> tmux_sessions{0};
}

namespace {

// A process's state letter and, for a zombie, its wait status, from
// /proc/PID/stat (fields 3 and 52, counted from 1; the name in field 2 may
// hold blanks, so fields are counted after its closing parenthesis).
struct ProcessStat {
  char state = 0;  // 0: no such process
  int exit_code = 0;
};

ProcessStat read_process_stat(pid_t pid) {
  ProcessStat result;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // The read fails with ESRCH when the process went between the open and
    // the read: it is no more, as when the open fails.
    return result;
  }
  // Searches from the end, because the process name may itself contain a closing parenthesis.
  size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return result;
  std::stringstream fields(text.substr(name_end + 1));
  std::vector<std::string> after_name;
  for (std::string field; fields >> field;) after_name.push_back(field);
  if (after_name.empty()) return result;
  result.state = after_name[0][0];
  // Field 3 is at index 0, so field 52 is at index 49. The number has the form of a wait status,
  // not of an exit code, and decode_wait_status() splits it.
  if (after_name.size() > 49) result.exit_code = std::atoi(after_name[49].c_str());
  return result;
}

}  // namespace

struct Tmux::State {
  std::string socket;
  std::string dir;
  std::vector<std::string> env;
  pid_t program = -1;  // the pane's process, read once at the start
  std::string socket_path;

  // Naming the socket and the configuration each time keeps the rig apart from the user's own tmux
  // server and settings.
  Result tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-L", socket, "-f", dir + "/tmux.conf"});
    return run_with_environment(args, "", 10.0, env);
  }

  Result tmux_or_throw(const std::vector<std::string>& args) const {
    Result result = tmux(args);
    if (result.exit_status != 0) fail("tmux " + args.front() + " failed: " + result.err);
    return result;
  }

  std::string pane_format(const std::string& format) const {
    std::string text = tmux_or_throw({"display-message", "-p", "-t", "rig", format}).out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // A zombie counts as ended: it runs no more code and has closed its files, even if tmux has not
  // reaped it yet.
  bool program_runs() const {
    char state = read_process_stat(program).state;
    return program > 0 && state != 0 && state != 'Z';
  }

  ~State() {
    // tmux starts the pane's process as a session leader: its group is its pid.
    if (program_runs()) killpg(program, SIGKILL);
    // The exit status is not looked at, since the server may be gone already.
    tmux({"kill-server"});
    // tmux leaves its socket file behind.
    if (!socket_path.empty()) unlink(socket_path.c_str());
    auto deadline = deadline_after(2.0);
    while (program_runs() && Clock::now() < deadline) sleep_ms(5);
    remove_tree(dir);
  }
};

Tmux::Tmux(int cols, int lines, const std::vector<std::string>& argv, const std::vector<std::string>& extra_env)
    : state_(std::make_unique<State>()) {
  if (argv.empty()) fail("Tmux: empty argv");
  State& s = *state_;
  s.socket = "vardo-rig-" + std::to_string(getpid()) + "-" + std::to_string(tmux_sessions.fetch_add(1, std::memory_order_relaxed));
  s.dir = make_temp_dir("vardo-rig-tmux-");
  // remain-on-exit keeps the pane after its program ends, so that exited() can still ask for the
  // status and capture() for the last screen. Without the status line the program gets all the
  // lines asked for.
  write_file(s.dir + "/tmux.conf",
             "set -g remain-on-exit on\n"
             "set -g status off\n"
             "set -g default-size " + std::to_string(cols) + "x" + std::to_string(lines) + "\n");
  // Inside a tmux of the caller's, TMUX would point the client at that server.
  s.env = build_environment(extra_env, {"TMUX", "TMUX_PANE"});
  std::vector<std::string> args = {"new-session", "-d", "-s", "rig", "-x", std::to_string(cols), "-y",
                                   std::to_string(lines)};
  for (const std::string& entry : extra_env) args.insert(args.end(), {"-e", entry});
  args.push_back("--");
  // One argument would go through the shell; exec keeps the program as the pane's process.
  if (argv.size() == 1)
    args.push_back("exec " + shell_quote(argv[0]));
  else
    args.insert(args.end(), argv.begin(), argv.end());
  s.tmux_or_throw(args);
  // Remembered because exited() and the teardown look the process up in /proc by its pid, without
  // depending on tmux.
  s.program = std::atoi(s.pane_format("#{pane_pid}").c_str());
  s.socket_path = s.pane_format("#{socket_path}");
}

Tmux::~Tmux() = default;

// tmux reads each argument as a key name if it is one, as "Enter", and otherwise types it as text.
void Tmux::send_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "rig"};
  args.insert(args.end(), keys.begin(), keys.end());
  state_->tmux_or_throw(args);
}

void Tmux::resize(int cols, int lines) {
  state_->tmux_or_throw({"resize-window", "-t", "rig", "-x", std::to_string(cols), "-y", std::to_string(lines)});
}

std::string Tmux::capture() { return state_->tmux_or_throw({"capture-pane", "-p", "-t", "rig"}).out; }

// The two dashes stand for the start of the history and the end of the visible screen, so lines
// that have scrolled away are included, unlike in capture().
std::string Tmux::capture_history() {
  return state_->tmux_or_throw({"capture-pane", "-p", "-S", "-", "-E", "-", "-t", "rig"}).out;
}

// Looks at the visible screen only, so text that scrolls away between two looks 50 ms apart is
// missed. The screen is captured at least once, even with a timeout of 0.
bool Tmux::wait_for(const std::string& needle, double timeout_s) {
  auto deadline = deadline_after(timeout_s);
  for (;;) {
    if (capture().find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    sleep_ms(50);
  }
}

// A screen on which the text has not appeared yet also counts as gone, so a caller should first
// wait until it is there.
bool Tmux::wait_gone(const std::string& needle, double timeout_s) {
  auto deadline = deadline_after(timeout_s);
  for (;;) {
    if (capture().find(needle) == std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    sleep_ms(50);
  }
}

bool Tmux::exited(int* exit_status, int* term_signal) {
  // "dead:status:signal"; tmux leaves the status empty after a signal death
  // and the signal empty after an exit, and both empty while the pane is
  // closed but the process not yet reaped.
  std::stringstream text(state_->pane_format("#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}"));
  std::string dead, status_text, signal_text;
  std::getline(text, dead, ':');
  std::getline(text, status_text, ':');
  std::getline(text, signal_text, ':');
  int status = -1, sig = 0;
  // "1:3:" gives status 3 and signal 0, "1::9" gives -1 and 9. "1::" says nothing about the end
  // yet and goes to the look at /proc below, as does a pane not marked dead.
  if (dead == "1" && !(status_text.empty() && signal_text.empty())) {
    if (!status_text.empty()) status = std::atoi(status_text.c_str());
    if (!signal_text.empty()) sig = std::atoi(signal_text.c_str());
  } else {
    // tmux 3.3 now and then misses the SIGCHLD of a pane and never reaps it;
    // the zombie still tells how it ended.
    ProcessStat program = read_process_stat(state_->program);
    if (program.state != 'Z') return false;
    decode_wait_status(program.exit_code, &status, &sig);
  }
  if (exit_status) *exit_status = status;
  if (term_signal) *term_signal = sig;
  return true;
}

pid_t Tmux::program_pid() {
  char state = read_process_stat(state_->program).state;
  return state == 0 || state == 'Z' ? -1 : state_->program;
}

// ---------------------------------------------------------------- content checks

namespace {

// Calls consume(data, length) over the first size_bytes bytes.
template <typename Consume>
void read_content(const std::string& path, uint64_t size_bytes, Consume consume) {
  Fd fd = open_or_throw(path, O_RDONLY);
  struct stat st;
  // Checks on a device must see what it stores now, not pages cached earlier, for instance before
  // a fill of the backing file.
  if (fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode)) drop_block_cache(fd.get());
  std::vector<char> buffer(kIoChunkBytes);
  uint64_t done = 0;
  while (done < size_bytes) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_bytes - done));
    ssize_t got = read(fd.get(), buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_errno("reading " + path + " at byte " + std::to_string(done));
    // Content that ends early is an error, so a truncated file cannot pass for one whose first
    // bytes are right.
    if (got == 0) fail(path + " ends at byte " + std::to_string(done) + ", before " + std::to_string(size_bytes));
    consume(buffer.data(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
}

}  // namespace

// The hash runs byte by byte across the chunks, so their sizes do not affect it. The result is
// always 16 hex digits, padded with zeros; for size 0 it is the offset basis, cbf29ce484222325.
std::string checksum(const std::string& device_or_file, uint64_t size_bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a 64-bit offset basis
  read_content(device_or_file, size_bytes, [&](const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      hash ^= static_cast<unsigned char>(data[i]);
      hash *= 0x100000001b3ULL;  // FNV 64-bit prime
    }
  });
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// After a byte that is not zero the comparing stops but the reading goes on, so a read error
// further along still throws. A size of 0 gives true.
bool all_zero(const std::string& device_or_file, uint64_t size_bytes) {
  bool zero = true;
  read_content(device_or_file, size_bytes, [&](const char* data, size_t length) {
    for (size_t i = 0; i < length && zero; ++i) zero = data[i] == 0;
  });
  return zero;
}

// ---------------------------------------------------------------- FakeSmartctl

FakeSmartctl::FakeSmartctl(const std::string& output, int exit_status) : dir_(make_temp_dir("vardo-rig-smartctl-")) {
  write_file(dir_ + "/output", output);
  write_file(dir_ + "/smartctl",
             "#!/bin/sh\n"
             "for arg in \"$@\"; do printf '%s\\n' \"$arg\" >> " + shell_quote(args_path()) + "; done\n"
             "chrt -p $$ > " + shell_quote(dir_ + "/sched") + " 2>&1\n"
             "cat " + shell_quote(dir_ + "/output") + "\n"
             "exit " + std::to_string(exit_status) + "\n",
             0755);
}

FakeSmartctl::~FakeSmartctl() { remove_tree(dir_); }

std::string FakeSmartctl::dir() const { return dir_; }
std::string FakeSmartctl::args_path() const { return dir_ + "/args"; }

std::string FakeSmartctl::scheduling() const {
  std::ifstream in(dir_ + "/sched");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> FakeSmartctl::recorded_args() const {
  std::vector<std::string> args;
  std::ifstream in(args_path());
  std::string line;
  while (std::getline(in, line)) args.push_back(line);
  return args;
}

// The directory comes first, so a search for smartctl finds the script before an installed one,
// while other programs are still found through the rest of PATH.
std::string FakeSmartctl::path_env() const {
  const char* path = std::getenv("PATH");
  return "PATH=" + dir_ + ":" + (path ? path : "/usr/bin:/bin");
}

// ---------------------------------------------------------------- loop_detaches

namespace {

// Picks the process directories in /proc and the descriptors in an fd directory, leaving out
// entries such as "." and "self".
bool is_number(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// Whether a process holds an open descriptor on the block device rdev.
bool process_holds(const std::string& pid_name, dev_t rdev, bool self) {
  std::string fd_dir = "/proc/" + pid_name + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  // A process that has ended since it was listed holds nothing; one whose directory cannot be
  // opened is treated the same.
  if (dir == nullptr) return false;
  bool holds = false;
  while (struct dirent* entry = readdir(dir)) {
    if (!is_number(entry->d_name)) continue;
    // Descriptor numbers mean something only within one process, so the registry applies to the
    // test process alone. Another descriptor of the test on the same device still counts as a
    // holder.
    if (self && is_owned_fd(std::atoi(entry->d_name))) continue;
    struct stat st;
    // stat follows the link to the open file, whatever mount namespace its path lives in.
    if (stat((fd_dir + "/" + entry->d_name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == rdev) {
      holds = true;
      break;
    }
  }
  closedir(dir);
  return holds;
}

}  // namespace

// Tells whether the device would detach once the rig closes its own descriptor. It first searches
// /proc for open descriptors and then tries an exclusive open; a path that is gone or is no block
// device counts as detached.
bool loop_detaches(const std::string& device) {
  struct stat st;
  if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return true;
  std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) fail_errno("cannot list /proc");
  bool held = false;
  while (struct dirent* entry = readdir(proc)) {
    if (!is_number(entry->d_name)) continue;
    if (process_holds(entry->d_name, st.st_rdev, self == entry->d_name)) {
      held = true;
      break;
    }
  }
  closedir(proc);
  if (held) return false;
  // A mounted file system claims its device without a descriptor that /proc would show, but an
  // exclusive open then fails with EBUSY. Other errors do not point to a holder and count as
  // detached.
  Fd exclusive(open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  return exclusive.valid() || errno != EBUSY;
}

}  // namespace rig
