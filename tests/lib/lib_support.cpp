// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib_support.h"

#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include "context.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Supplies what the library's tests share: a recording log sink, a context per test, owned disks,
// temporary directories and leak counters. The sink appends formatted lines to one vector under a
// mutex, and the query functions search a copy of it. The macro set here picks which heap counter
// residue_of reads before and after its measured round.
#define LIBTEST_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// This test has its own #if because a preprocessor without __has_feature could not parse the call
// in a joined condition.
#define LIBTEST_SANITIZED_HEAP 1
#endif
#endif

#ifdef LIBTEST_SANITIZED_HEAP
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace libtest {

namespace {

std::mutex log_mutex;
std::vector<LogLine> captured;

void recording_sink(int level, const char *fmt, va_list args)
{
    va_list copy;
    // Measuring uses up a va_list, so it works on a copy and leaves args for the real formatting.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // For "message 17\n" n is 11; the second call gets 12 bytes, the last being the string's own
    // terminator. A failed format is recorded as an empty text.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    std::lock_guard<std::mutex> lock(log_mutex);
    captured.push_back({level, std::move(text)});
}

}  // namespace

void log_capture_start()
{
    log_clear();
    dp_log_set_callback(recording_sink);
}

std::vector<LogLine> log_lines()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    return captured;
}

void log_clear()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    captured.clear();
}

bool logged(int level, const std::string &text)
{
    for (const LogLine &line : log_lines())
        if (line.level == level && line.text == text)
            return true;
    return false;
}

int logged_containing(int level, const std::string &part)
{
    int n = 0;
    for (const LogLine &line : log_lines())
        if (line.level == level && line.text.find(part) != std::string::npos)
            ++n;
    return n;
}

std::string log_dump()
{
    std::ostringstream out;
    out << "log:\n";
    for (const LogLine &line : log_lines())
        out << "  [" << dp_log_level_name(line.level) << "] " << line.text;
    return out.str();
}

void LibTest::SetUp()
{
    ASSERT_EQ(dp_init(), 0);
    // The callback is kept in the context, so dp_init has to come first.
    log_capture_start();
}

void LibTest::TearDown()
{
    dp_finish();
    log_clear();
}

OwnedDev::OwnedDev(const std::string &path, uint64_t capacity)
    : name_(std::filesystem::path(path).filename().string()), path_(path)
{
    // dev_ points into the buffers of name_ and path_, so a copied object would point at the wrong
    // strings; hence no copying.
    dev_.dev_fs_name = name_.data();
    dev_.dev_path = path_.data();
    dev_.capacity = capacity;
}

namespace {

size_t heap_bytes_in_use()
{
#ifdef LIBTEST_SANITIZED_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    // uordblks leaves out blocks that malloc maps separately; hblkhd adds them.
    return info.uordblks + info.hblkhd;
#endif
}

int open_fd_count()
{
    // The count includes "." and ".." and the descriptor opendir itself holds; these cancel out
    // when two counts are subtracted.
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (readdir(dir) != nullptr)
        ++n;
    closedir(dir);
    return n;
}

}  // namespace

Residue residue_of(const std::function<void()> &step)
{
    for (int i = 0; i < kLeakRepetitions; ++i)
        step();
    size_t heap_before = heap_bytes_in_use();
    int fds_before = open_fd_count();
    for (int i = 0; i < kLeakRepetitions; ++i)
        step();
    // Casting before subtracting lets a shrinking heap show as negative. A leak of 16 bytes per
    // step gives 500 * 16 = 8000, above kHeapNoise.
    return {static_cast<long>(heap_bytes_in_use()) - static_cast<long>(heap_before),
            open_fd_count() - fds_before};
}

void drop_privileges_or_exit()
{
    sched_param normal{};
    if (sched_setscheduler(0, SCHED_OTHER, &normal) != 0)
        std::_Exit(10);
    const rlimit no_rtprio = {0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &no_rtprio) != 0)
        std::_Exit(11);
    // Setting the real, effective and saved ids together leaves no root id to switch back to.
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
        std::_Exit(12);
}

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char templ[] = "/tmp/vardo-libtest-XXXXXX";
    if (mkdtemp(templ) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &relative, const std::string &content) const
{
    std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    return file.string();
}

}  // namespace libtest
