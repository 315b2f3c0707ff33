// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli under an address-space limit (prlimit --as on the program
// alone), at depth 128 with --report: whatever the limit, once the pass has
// ended the run ends on its own, never on an uncaught bad_alloc; a limit
// that leaves the test
// room to run but not its outputs ends with "report not written: out of
// memory", the summary printed, no temporary left, and the status of a
// report not written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "report_support.h"
#include "rig.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARDO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARDO_TEST_SANITIZED 1
#endif
#endif

namespace {

namespace fs = std::filesystem;

// 65536 blocks: the picture's and the report's cells are as many as they get.
constexpr uint64_t DISK_BYTES = uint64_t{4} << 30;

enum class Outcome { not_started, written, out_of_memory, other };

const char *outcome_name(Outcome o)
{
    switch (o) {
    case Outcome::not_started:
        return "not started";
    case Outcome::written:
        return "written";
    case Outcome::out_of_memory:
        return "out of memory";
    case Outcome::other:
        break;
    }
    return "other";
}

class OutOfMemory : public report_test::ReportFolderTest {
protected:
    // One run under `limit` bytes of address space, checked for what every
    // limit must give; its outcome.
    Outcome run_under(const rig::Sandbox &sandbox, uint64_t limit)
    {
        empty_folder();
        SCOPED_TRACE(std::to_string(limit >> 10) + " KiB");
        const rig::Result r =
            rig::run(sandbox.command({"prlimit", "--as=" + std::to_string(limit), "--", VARDO_CLI_PATH, "--read",
                                      "/dev/sdv", "--no-smart", "--queue-depth", "128", "--report", dir_}),
                     "", 120);
        // A limit that leaves the test itself no room (its buffers, its
        // cells) is not what this is about: the pass never ended.
        const bool pass_ended = r.err.find("100.0%") != std::string::npos;
        if (!pass_ended && (r.term_signal != 0 || r.out.find("Not tested:") != std::string::npos))
            return Outcome::not_started;
        EXPECT_EQ(r.term_signal, 0) << r.out << r.err;
        std::vector<std::string> files;
        for (const auto &entry : fs::directory_iterator(dir_))
            files.push_back(entry.path().filename());
        for (const std::string &name : files)
            EXPECT_NE(name[0], '.') << "a temporary is left: " << name;
        const bool summary = r.out.find("  Verdict:  healthy\n") != std::string::npos;
        if (r.exit_status == 0 && summary && files.size() == 3 && r.err.find("Report: ") != std::string::npos)
            return Outcome::written;
        if (r.exit_status == 1 && summary && files.empty() &&
            r.err.find("/dev/sdv: report not written: out of memory\n") != std::string::npos)
            return Outcome::out_of_memory;
        ADD_FAILURE() << "exit " << r.exit_status << ", " << files.size() << " files\n" << r.out << r.err;
        return Outcome::other;
    }
};

TEST_F(OutOfMemory, AnOutputThatRunsOutOfMemoryIsNotWrittenAndTheRunEnds)
{
#ifdef VARDO_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    rig::TestDisk disk(DISK_BYTES);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    // The limit the fault was seen under.
    const Outcome at_40 = run_under(sandbox, uint64_t{40} << 20);
    EXPECT_NE(at_40, Outcome::other);
    // The least limit under which the test runs, to 128 KiB: there its
    // outputs have less room than anywhere, and run out.
    uint64_t none = uint64_t{8} << 20, runs = uint64_t{256} << 20;
    Outcome at_least = run_under(sandbox, runs);
    ASSERT_EQ(at_least, Outcome::written);
    while (runs - none > (uint64_t{128} << 10)) {
        const uint64_t mid = (none + runs) / 2;
        const Outcome o = run_under(sandbox, mid);
        ASSERT_NE(o, Outcome::other);
        if (o == Outcome::not_started) {
            none = mid;
        } else {
            runs = mid;
            at_least = o;
        }
    }
    EXPECT_EQ(at_least, Outcome::out_of_memory) << "at " << (runs >> 10) << " KiB: " << outcome_name(at_least);
    EXPECT_TRUE(rig::loop_detaches(disk.device()));
}

}  // namespace
