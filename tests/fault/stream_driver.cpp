// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a program once per input stream, inside the caller's sandbox, and
// records how each run ended and whether it changed a disk. Many runs in
// one sandbox: the namespace is set up once for thousands of inputs.
//
// usage: stream_driver --program PATH --streams FILE --results FILE
//                      [--timeout SECONDS] DEVICE...
//
// FILE holds the streams one after the other, each as its length in
// decimal, a newline and that many bytes. Every DEVICE is read whole at the
// start; after each run it is read again and, if it differs, the original
// is written back, so that every run starts from the same disks.
//
// One result line per stream: "INDEX EXIT SIGNAL TIMED_OUT CHANGED ZEROED
// READ_RUNS WRITE_RUNS ASSERTS|LAST_LINE", where CHANGED and ZEROED are bit
// masks over the devices in argument order (bit 0 = first), EXIT is -1 after
// a signal, READ_RUNS and WRITE_RUNS count the tests started (their banner
// lines), ASSERTS is 1 when standard error shows a failed assertion, and
// LAST_LINE is the last non-empty line of standard output.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "stream_driver: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

struct Options {
    std::string program, streams, results;
    double timeout_s = 30;
    std::vector<std::string> devices;
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                errno = EINVAL;
                die("missing value for " + a);
            }
            return argv[++i];
        };
        if (a == "--program")
            o.program = value();
        else if (a == "--streams")
            o.streams = value();
        else if (a == "--results")
            o.results = value();
        else if (a == "--timeout")
            o.timeout_s = std::atof(value().c_str());
        else
            o.devices.push_back(a);
    }
    if (o.program.empty() || o.streams.empty() || o.results.empty()) {
        errno = EINVAL;
        die("--program, --streams and --results are required");
    }
    return o;
}

struct Free {
    void operator()(void *p) const { std::free(p); }
};

// A whole device, read and written with direct I/O so that no page cache
// stands between the comparison and the disk.
class Disk {
public:
    explicit Disk(const std::string &path) : path_(path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_DIRECT);
        if (fd_ < 0 || ioctl(fd_, BLKGETSIZE64, &size_) != 0)
            die("cannot open " + path);
        void *p = nullptr;
        if (posix_memalign(&p, 4096, size_) != 0 || posix_memalign(&scratch_, 4096, size_) != 0)
            die("no memory for " + path);
        original_.reset(p);
        read_into(original_.get());
    }
    ~Disk()
    {
        std::free(scratch_);
        close(fd_);
    }
    Disk(const Disk &) = delete;
    Disk &operator=(const Disk &) = delete;

    // Compares the disk with its original content and puts it back if needed.
    void check_and_restore(bool *changed, bool *zeroed)
    {
        read_into(scratch_);
        *changed = std::memcmp(scratch_, original_.get(), size_) != 0;
        const char *bytes = static_cast<const char *>(scratch_);
        *zeroed = bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size_ - 1) == 0;
        if (*changed) {
            if (pwrite(fd_, original_.get(), size_, 0) != static_cast<ssize_t>(size_) || fdatasync(fd_) != 0)
                die("cannot restore " + path_);
        }
    }

private:
    void read_into(void *buf)
    {
        if (pread(fd_, buf, size_, 0) != static_cast<ssize_t>(size_))
            die("cannot read " + path_);
    }

    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::unique_ptr<void, Free> original_;
    void *scratch_ = nullptr;
};

std::vector<std::string> read_streams(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        die("cannot open " + path);
    std::vector<std::string> streams;
    unsigned long long length;
    while (std::fscanf(f, "%llu", &length) == 1 && std::fgetc(f) == '\n') {
        std::string s(length, '\0');
        if (length > 0 && std::fread(s.data(), 1, length, f) != length)
            die("short stream in " + path);
        streams.push_back(std::move(s));
    }
    std::fclose(f);
    return streams;
}

int memfd_with(const char *name, const std::string &content)
{
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        die("memfd_create");
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0)
            die("writing a memfd");
        done += static_cast<size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string contents_of(int fd)
{
    std::string text;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

struct Ended {
    int exit_status = -1, term_signal = 0;
    bool timed_out = false;
    std::string out, err;
};

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

Ended run_once(const Options &o, const std::string &input)
{
    int in = memfd_with("stdin", input);
    int out = memfd_with("stdout", "");
    int err = memfd_with("stderr", "");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        char *argv[] = {const_cast<char *>(o.program.c_str()), nullptr};
        execve(argv[0], argv, environ);
        _exit(127);
    }
    Ended e;
    int status = 0;
    const double deadline = now_s() + o.timeout_s;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            die("waitpid");
        if (now_s() > deadline && !e.timed_out) {
            e.timed_out = true;
            kill(pid, SIGKILL);
        }
        usleep(200);
    }
    if (WIFEXITED(status))
        e.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        e.term_signal = WTERMSIG(status);
    e.out = contents_of(out);
    e.err = contents_of(err);
    close(in);
    close(out);
    close(err);
    return e;
}

size_t count_of(const std::string &text, const char *needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string last_line(const std::string &out)
{
    size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    size_t start = out.rfind('\n', end);
    std::string line = out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    return line.substr(0, 200);
}

}  // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    std::vector<std::unique_ptr<Disk>> disks;
    for (const std::string &d : o.devices)
        disks.push_back(std::make_unique<Disk>(d));
    const std::vector<std::string> streams = read_streams(o.streams);
    FILE *results = std::fopen(o.results.c_str(), "w");
    if (results == nullptr)
        die("cannot write " + o.results);

    for (size_t i = 0; i < streams.size(); ++i) {
        Ended e = run_once(o, streams[i]);
        unsigned changed = 0, zeroed = 0;
        for (size_t k = 0; k < disks.size(); ++k) {
            bool c = false, z = false;
            disks[k]->check_and_restore(&c, &z);
            changed |= c ? 1u << k : 0;
            zeroed |= z ? 1u << k : 0;
        }
        std::fprintf(results, "%zu %d %d %d %u %u %zu %zu %d|%s\n", i, e.exit_status, e.term_signal,
                     e.timed_out ? 1 : 0, changed, zeroed, count_of(e.out, "Performing read-test"),
                     count_of(e.out, "Performing 'write zeros' test"),
                     e.err.find("Assertion") != std::string::npos ? 1 : 0, last_line(e.out).c_str());
        std::fflush(results);
    }
    std::fclose(results);
    return 0;
}
