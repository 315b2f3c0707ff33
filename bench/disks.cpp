// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-bench-disks: makes the benchmark's test disks and holds them until
// its standard input closes (or it gets SIGTERM, SIGINT or SIGHUP); then it
// detaches and removes them.
//
//   vardo-bench-disks --size BYTES [--real-dir DIR]
//
// "mem": the test rig's disk, a loop device over a file in /dev/shm, filled
// with a pseudo-random pattern; it shows what the program itself costs per
// block. "real" (with --real-dir): a loop device with direct I/O over a file
// DIR/vardo-bench-PID-*.img, written in full first so that every block is on the
// machine's disk; it shows a real device path. Each disk gets a rig sandbox
// in which it is the only disk, "sdv".
//
// Once both are ready, one JSON object goes to standard output:
//   {"mem": {"device", "size", "backing", "sandbox": [argv before PROGRAM]},
//    "real": {...}}
// The loop devices are attached with autoclear and held open here, so the
// kernel detaches them even if this process is killed.
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rig.h"
#include "unique_fd.h"

namespace {

constexpr size_t kChunk = 1 << 20;

struct Options {
    uint64_t size = 0;
    std::string real_dir;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: vardo-bench-disks --size BYTES [--real-dir DIR]\n");
    std::exit(2);
}

Options parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            usage();
        std::string a = argv[i];
        if (a == "--size")
            o.size = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--real-dir")
            o.real_dir = argv[i + 1];
        else
            usage();
    }
    if (o.size == 0 || o.size % rig::kBlock != 0) {
        std::fprintf(stderr, "vardo-bench-disks: the size must be a positive multiple of 65536\n");
        std::exit(2);
    }
    return o;
}

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Every 8-byte word differs, so no block is a hole or a copy of another.
void fill_chunk(std::vector<uint64_t> &words, uint64_t offset)
{
    for (size_t i = 0; i < words.size(); ++i) {
        uint64_t x = offset / 8 + i + 0x9e3779b97f4a7c15ULL;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        words[i] = x ^ (x >> 27);
    }
}

void write_whole_file(int fd, uint64_t size)
{
    std::vector<uint64_t> words(kChunk / 8);
    for (uint64_t off = 0; off < size; off += kChunk) {
        fill_chunk(words, off);
        size_t len = static_cast<size_t>(std::min<uint64_t>(kChunk, size - off));
        if (pwrite(fd, words.data(), len, static_cast<off_t>(off)) != static_cast<ssize_t>(len))
            fail("writing the real-disk file");
    }
    if (fsync(fd) != 0)
        fail("fsync of the real-disk file");
    // Reads through the loop's direct I/O go to the disk, not to these pages.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// A loop device with direct I/O over a file on the machine's own disk.
class RealDisk {
public:
    RealDisk(const std::string &dir, uint64_t size) : size_(size)
    {
        // The pid in the name lets a later run remove the file of one that
        // was killed.
        file_.path = dir + "/vardo-bench-" + std::to_string(getpid()) + "-XXXXXX.img";
        UniqueFd file(mkostemps(file_.path.data(), 4, O_CLOEXEC));
        if (file.get() < 0) {
            file_.path.clear();
            fail("cannot make a file in " + dir);
        }
        write_whole_file(file.get(), size);
        attach(file.get());
    }
    ~RealDisk()
    {
        if (loop_.get() >= 0)
            ioctl(loop_.get(), LOOP_CLR_FD);
    }
    RealDisk(const RealDisk &) = delete;
    RealDisk &operator=(const RealDisk &) = delete;

    const std::string &device() const { return device_; }
    const std::string &backing_file() const { return file_.path; }
    unsigned major() const { return major_; }
    unsigned minor() const { return minor_; }
    uint64_t size() const { return size_; }

private:
    void attach(int backing_fd)
    {
        UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (control.get() < 0)
            fail("/dev/loop-control");
        // A parallel attacher may take the free device between the two calls.
        for (int attempt = 0; attempt < 50; ++attempt) {
            int n = ioctl(control.get(), LOOP_CTL_GET_FREE);
            if (n < 0)
                fail("LOOP_CTL_GET_FREE");
            std::string dev = "/dev/loop" + std::to_string(n);
            UniqueFd loop(::open(dev.c_str(), O_RDWR | O_CLOEXEC));
            if (loop.get() < 0) {
                if (errno == ENOENT) {
                    usleep(10000);
                    continue;
                }
                fail("cannot open " + dev);
            }
            loop_config config{};
            config.fd = static_cast<__u32>(backing_fd);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_DIRECT_IO;
            std::strncpy(reinterpret_cast<char *>(config.info.lo_file_name), file_.path.c_str(),
                         LO_NAME_SIZE - 1);
            if (ioctl(loop.get(), LOOP_CONFIGURE, &config) != 0) {
                if (errno == EBUSY)
                    continue;
                fail("LOOP_CONFIGURE with direct I/O on " + dev);
            }
            struct stat st{};
            if (fstat(loop.get(), &st) != 0)
                fail("stat " + dev);
            major_ = ::major(st.st_rdev);
            minor_ = ::minor(st.st_rdev);
            device_ = dev;
            loop_ = std::move(loop);
            check_direct_io(n);
            return;
        }
        errno = EBUSY;
        fail("no free loop device");
    }

    static void check_direct_io(int n)
    {
        FILE *f = std::fopen(("/sys/block/loop" + std::to_string(n) + "/loop/dio").c_str(), "r");
        int dio = 0;
        if (f != nullptr) {
            if (std::fscanf(f, "%d", &dio) != 1)
                dio = 0;
            std::fclose(f);
        }
        if (dio != 1) {
            errno = EINVAL;
            fail("the loop device does not use direct I/O");
        }
    }

    // Removed on every way out, a constructor that throws included.
    struct OwnedFile {
        std::string path;
        ~OwnedFile()
        {
            if (!path.empty())
                unlink(path.c_str());
        }
    };

    OwnedFile file_;
    std::string device_;
    UniqueFd loop_;
    unsigned major_ = 0, minor_ = 0;
    uint64_t size_;
};

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The sandbox argv up to and including "--"; the caller appends the program.
std::string sandbox_json(const rig::Sandbox &sandbox)
{
    std::vector<std::string> argv = sandbox.command({"PROGRAM"});
    argv.pop_back();
    std::string out = "[";
    for (size_t i = 0; i < argv.size(); ++i)
        out += (i ? ", " : "") + json_string(argv[i]);
    return out + "]";
}

std::string disk_json(const std::string &device, uint64_t size, const std::string &backing,
                      const rig::Sandbox &sandbox)
{
    return "{\"device\": " + json_string(device) + ", \"size\": " + std::to_string(size) +
           ", \"backing\": " + json_string(backing) + ", \"sandbox\": " + sandbox_json(sandbox) +
           "}";
}

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

void catch_stop_signals()
{
    struct sigaction sa{};
    sa.sa_handler = request_stop;  // no SA_RESTART: poll() returns at once
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void wait_for_stdin_eof()
{
    char buf[256];
    while (!stop_requested) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, -1) < 0)
            continue;  // a signal; the loop checks the flag
        if (read(STDIN_FILENO, buf, sizeof buf) <= 0)
            return;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = parse_options(argc, argv);
    catch_stop_signals();
    std::string reason = rig::missing_prerequisites(false);
    if (!reason.empty()) {
        std::fprintf(stderr, "vardo-bench-disks: the test rig cannot run: %s\n", reason.c_str());
        return 1;
    }
    try {
        rig::TestDisk mem(o.size);
        mem.fill_pattern(1);
        rig::Sandbox mem_box;
        mem_box.add_disk("sdv", mem.device(), mem.size(), "VARDO BENCH MEMORY");

        std::optional<RealDisk> real;
        std::optional<rig::Sandbox> real_box;
        if (!o.real_dir.empty()) {
            real.emplace(o.real_dir, o.size);
            real_box.emplace();
            real_box->add_disk("sdv", real->device(), real->size(), "VARDO BENCH DIRECT");
        }
        std::string out = "{\"mem\": " + disk_json(mem.device(), mem.size(), mem.backing_file(),
                                                   mem_box);
        if (real)
            out += ", \"real\": " +
                   disk_json(real->device(), real->size(), real->backing_file(), *real_box);
        std::printf("%s}\n", out.c_str());
        std::fflush(stdout);
        wait_for_stdin_eof();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vardo-bench-disks: %s\n", e.what());
        return 1;
    }
    return 0;
}
