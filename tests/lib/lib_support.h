// SPDX-License-Identifier: GPL-2.0-or-later
// Shared by the library's tests: a log sink that records what the library
// says, a context per test, disks owned by the test, and resource counters
// for leak checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libdiskprobe.h"

namespace libtest {

struct LogLine {
    int level;
    std::string text;  // the formatted message, without the "[LEVEL] " prefix
};

// The recording sink is process-wide, as the library's is; it may be called
// from the worker thread.
void log_capture_start();
std::vector<LogLine> log_lines();
void log_clear();
// Whether a line at `level` equals `text` exactly.
bool logged(int level, const std::string &text);
// Lines at `level` that contain `part`.
int logged_containing(int level, const std::string &part);
std::string log_dump();  // for failure messages

// A fresh context for every test, with the recording sink installed.
class LibTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A DP_Dev the test owns; dev_fs_name is the last path component.
class OwnedDev {
public:
    OwnedDev(const std::string &path, uint64_t capacity);
    OwnedDev(const OwnedDev &) = delete;
    OwnedDev &operator=(const OwnedDev &) = delete;
    DP_Dev *get() { return &dev_; }

private:
    std::string name_, path_;
    DP_Dev dev_{};
};

// What repeating a step leaves behind: heap bytes not handed back (the
// sanitizer runtimes' figure under a sanitizer) and open descriptors. The
// step runs a warm-up round first, so that the allocator's caches are
// filled before counting; a leak of even one small record per repetition
// is then far above kHeapNoise.
struct Residue {
    long heap_bytes;
    int fds;
};
constexpr int kLeakRepetitions = 500;
constexpr long kHeapNoise = 4096;
Residue residue_of(const std::function<void()> &step);

// In a death test's child: ordinary scheduling with no real-time priority
// allowed and, when root, the user nobody; exits with 10, 11 or 12 when a
// step fails.
void drop_privileges_or_exit();

// A directory under /tmp removed with its content at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Writes `content` to path()/relative, creating parent directories.
    std::string write(const std::string &relative, const std::string &content) const;

private:
    std::string path_;
};

}  // namespace libtest
