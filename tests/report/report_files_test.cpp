// SPDX-License-Identifier: GPL-2.0-or-later
// The report folder: names, no report overwritten, and no file under its
// final name that is not whole, even when the writer is killed.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "writers/report_files.h"
#include "report_support.h"
#include "rig.h"

namespace {

namespace fs = std::filesystem;
using report_test::recorded_test;

// These tests check how a run's .json, .badblocks and .svg files get their shared stem and reach
// the report folder. Some call report_files_write in this process with a record from
// recorded_test; those about kills, simultaneous writers and a full file system run
// REPORT_WRITER_CHILD as a separate process. Both kinds look at the folder afterwards through
// names(), which shows hidden temporary files too. ReportDir gives each test a new folder, and
// tests that go through several cases in it must clear it or allow for the files already there.
constexpr uint64_t BLOCK = 65536;

// Whether the process has a file of the folder open (the one it writes,
// named or not yet), beside the folder itself.
bool has_file_open_in(pid_t pid, const std::string &dir)
{
    std::error_code ignored;
    for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        const std::string target = fs::read_symlink(fd.path(), ignored).string();
        if (target.rfind(dir + "/", 0) == 0)
            return true;
    }
    return false;
}

class ReportDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable string;
        // dir_ is set only once the folder exists.
        std::string tmpl = "/tmp/vardo-rig-reports-" + std::to_string(getpid()) + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // The error_code form keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto &entry : fs::directory_iterator(dir_))
            found.push_back(entry.path().filename());
        // Directory order is unspecified, and the tests compare whole lists. Names that begin with
        // a dot are included, so a forgotten temporary file makes a count or a comparison fail.
        std::sort(found.begin(), found.end());
        return found;
    }
    std::string dir_;
};

using report_test::read_file;

TEST_F(ReportDir, FilesAreNamedAfterDiskStartAndTestAndNeverOverwritten)
{
    auto rec = recorded_test(8 * BLOCK, {{2, EIO}}, {}, "write-zeros");
    rec->device.name = "nvme0n1";
    rec->started = {1798064024, 0};  // 2026-12-23T22:13:44Z
    ReportFiles first, second;
    std::string error;
    ASSERT_TRUE(report_files_write(dir_, *rec, verdict_of(*rec), 4096, &first, &error)) << error;
    // The same folder written with a trailing slash: the stem is found taken all the same, and the
    // path returned has no double slash.
    ASSERT_TRUE(report_files_write(dir_ + "/", *rec, verdict_of(*rec), 4096, &second, &error)) << error;

    EXPECT_EQ(first.json, dir_ + "/nvme0n1-20261223T221344Z-write-zeros.json");
    EXPECT_EQ(first.badblocks, dir_ + "/nvme0n1-20261223T221344Z-write-zeros.badblocks");
    EXPECT_EQ(second.json, dir_ + "/nvme0n1-20261223T221344Z-write-zeros-2.json");
    // The "-2" files sort first because '-' comes before '.' in ASCII.
    EXPECT_EQ(names(), (std::vector<std::string>{
                           "nvme0n1-20261223T221344Z-write-zeros-2.badblocks",
                           "nvme0n1-20261223T221344Z-write-zeros-2.json",
                           "nvme0n1-20261223T221344Z-write-zeros-2.svg",
                           "nvme0n1-20261223T221344Z-write-zeros.badblocks",
                           "nvme0n1-20261223T221344Z-write-zeros.json",
                           "nvme0n1-20261223T221344Z-write-zeros.svg",
                       }));
    const nlohmann::json report = nlohmann::json::parse(read_file(first.json));
    EXPECT_EQ(report["errors"].size(), 1u);
    // Block 2 of 64 KiB covers 16 file-system blocks of 4096 bytes, from 2 * 16 = 32 to 47.
    EXPECT_EQ(read_file(first.badblocks), "32\n33\n34\n35\n36\n37\n38\n39\n40\n41\n42\n43\n44\n45\n46\n47\n");
    EXPECT_EQ(read_file(first.json).back(), '\n');
}

// The stem's time is UTC whatever the zone of the machine or the caller.
TEST_F(ReportDir, NamesCarryTheUtcTimeWhateverTzSays)
{
    auto rec = recorded_test(4 * BLOCK, {});
    rec->started = {1798064024, 0};  // 2026-12-23T22:13:44Z
    const char *old_tz = std::getenv("TZ");
    // A copy, because setenv may invalidate the pointer getenv returned. old_tz still tells a TZ
    // that was unset from one that was empty, and the two are restored differently.
    const std::string kept = old_tz != nullptr ? old_tz : "";
    // POSIX offsets have the opposite sign, so "<+14>-14" is 14 hours ahead of UTC. Local time
    // there is 12:13:44 on the 24th, and a stem made from it would show another day.
    for (const char *zone : {"UTC", "America/New_York", "Asia/Kolkata", "<+14>-14", "Pacific/Chatham"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(report_file_stem(*rec), "sdv-20261223T221344Z-read");
    }
    if (old_tz != nullptr)
        setenv("TZ", kept.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library takes up the restored zone here, so later tests in this process do not run
    // with the last one of the loop.
    tzset();
}

// Any one file of a stem already there, whichever of the three, makes the
// run take the next stem: a report never stands beside another run's list
// or picture.
TEST_F(ReportDir, AnyFileOfTheStemAlreadyThereTakesTheNextStem)
{
    auto rec = recorded_test(4 * BLOCK, {});
    rec->started = {1798064024, 0};
    const std::string stem = dir_ + "/sdv-20261223T221344Z-read";
    for (const char *present : {".json", ".badblocks", ".svg"}) {
        SCOPED_TRACE(present);
        for (const auto &entry : fs::directory_iterator(dir_))
            fs::remove(entry.path());
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before the writer looks.
        std::ofstream(stem + present) << "another run's\n";
        ReportFiles files;
        std::string error;
        ASSERT_TRUE(report_files_write(dir_, *rec, verdict_of(*rec), 4096, &files, &error)) << error;
        EXPECT_EQ(files.base, stem + "-2");
        EXPECT_EQ(read_file(stem + present), "another run's\n");
        // The one file put there and the three of the new stem; a fifth would be a leftover, and
        // fewer would mean an incomplete set.
        EXPECT_EQ(names().size(), 4u) << testing::PrintToString(names());
    }
}

TEST_F(ReportDir, AFailedWriteLeavesNothing)
{
    std::string error;
    const std::optional<OutputDir> folder = OutputDir::open(dir_, &error);
    ASSERT_TRUE(folder) << error;
    EXPECT_FALSE(atomic_file_replace(*folder, "x.json", [](FILE *out) { return std::fputs("{", out), false; }, &error));
    EXPECT_NE(error, "");
    EXPECT_TRUE(names().empty());

    // A body that runs out of memory: the exception passes, and neither the
    // temporaries nor their streams are left.
    const auto open_fds = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto fds_before = open_fds();
    const FileBody whole = [](FILE *out) { return std::fputs("{}", out) >= 0; };
    const FileBody out_of_memory = [](FILE *out) -> bool {
        std::fputs("{", out);
        throw std::bad_alloc();
    };
    EXPECT_THROW(atomic_files_create(*folder, {{"a.json", whole}, {"b.json", out_of_memory}}, &error),
                 std::bad_alloc);
    EXPECT_THROW(atomic_file_replace(*folder, "c.json", out_of_memory, &error), std::bad_alloc);
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(open_fds(), fds_before);

    error.clear();
    auto rec = recorded_test(4 * BLOCK, {});
    EXPECT_FALSE(report_files_write(dir_ + "/missing", *rec, verdict_of(*rec), 4096, nullptr, &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_F(ReportDir, AFolderThatCannotTakeReportsIsSaidSo)
{
    std::ofstream(dir_ + "/file").close();
    const std::pair<std::string, std::string> cases[] = {
        {dir_ + "/missing", dir_ + "/missing: No such file or directory"},
        {dir_ + "/file", dir_ + "/file: Not a directory"},
    };
    for (const auto &[dir, message] : cases) {
        std::string error;
        EXPECT_FALSE(report_dir_usable(dir, &error)) << dir;
        EXPECT_EQ(error, message);
    }
    std::string error;
    EXPECT_TRUE(report_dir_usable(dir_, &error)) << error;
}

TEST_F(ReportDir, KilledDuringTheWriteLeavesNoFileUnderTheFinalName)
{
    rig::Child child({REPORT_WRITER_CHILD, dir_, "pause"});
    for (int i = 0; i < 1000 && !fs::exists(dir_ + "/ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir_ + "/ready"));
    kill(child.pid(), SIGKILL);
    int status, sig;
    ASSERT_TRUE(child.wait_exit(10, &status, &sig));
    EXPECT_EQ(sig, SIGKILL);

    // The half-written text was never under a name: nothing of it is left.
    EXPECT_EQ(names(), std::vector<std::string>{"ready"});
}

// Killed at moments spread over the whole write: a report under its final
// name is always whole.
TEST_F(ReportDir, KilledAtAnyMomentAReportIsWholeOrAbsent)
{
    bool killed_before_the_end = false, finished = false;
    for (int delay_ms = 0; delay_ms < 30000 && !finished; delay_ms += 20 + delay_ms / 4) {
        for (const auto &entry : fs::directory_iterator(dir_))
            fs::remove(entry.path());
        rig::Child child({REPORT_WRITER_CHILD, dir_, "big"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        const bool writing = has_file_open_in(child.pid(), dir_);
        kill(child.pid(), SIGKILL);
        int status, sig;
        ASSERT_TRUE(child.wait_exit(30, &status, &sig));
        finished = sig == 0;
        if (sig != 0) {
            EXPECT_EQ(sig, SIGKILL);
        }
        for (const std::string &name : names()) {
            if (name[0] == '.')
                continue;
            const std::string text = read_file(dir_ + "/" + name);
            if (name.ends_with(".json")) {
                nlohmann::json report;
                ASSERT_NO_THROW(report = nlohmann::json::parse(text)) << delay_ms << " ms: " << name;
                EXPECT_EQ(report["errors"].size(), 200000u);
            } else if (name.ends_with(".svg")) {
                EXPECT_TRUE(text.ends_with("</svg>\n")) << delay_ms << " ms: " << name;
            } else {
                EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200000 * 16) << name;
            }
        }
        if (!finished && writing)
            killed_before_the_end = true;
    }
    EXPECT_TRUE(finished) << "the writer never finished";
    EXPECT_TRUE(killed_before_the_end) << "no kill came during the write";
}

// Runs on one disk that start in the same second want the same names: each
// gets a stem of its own, and its report stands beside its own list.
TEST_F(ReportDir, RunsThatStartInTheSameSecondKeepTheirOwnFiles)
{
    constexpr int kRounds = 5, kWriters = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto &entry : fs::directory_iterator(dir_))
            fs::remove(entry.path());
        std::vector<std::unique_ptr<rig::Child>> writers;
        for (int bad = 0; bad < kWriters; ++bad)
            writers.push_back(std::make_unique<rig::Child>(
                std::vector<std::string>{REPORT_WRITER_CHILD, dir_, "same", std::to_string(bad)}));
        // Made only after all four children have been launched, so none can see it while another
        // is still to be started.
        std::ofstream(dir_ + "/go").close();
        for (auto &writer : writers) {
            int status = -1, sig = 0;
            ASSERT_TRUE(writer->wait_exit(30, &status, &sig));
            EXPECT_EQ(status, 0);
        }
        // Removed before the count below, which expects the writers' files and nothing else.
        fs::remove(dir_ + "/go");
        std::set<uint64_t> bad_blocks_seen;
        int reports = 0;
        for (const std::string &name : names()) {
            if (!name.ends_with(".json"))
                continue;
            ++reports;
            const std::string base = dir_ + "/" + name.substr(0, name.size() - 5);
            const nlohmann::json report = nlohmann::json::parse(read_file(base + ".json"));
            ASSERT_EQ(report["errors"].size(), 1u) << name;
            // Each writer was given its own bad block, so the block in a report tells whose it is.
            // Writer 3 has offset 196608, and the list beside it must begin with 3 * 16 = 48.
            const uint64_t bad = report["errors"][0]["offset"].get<uint64_t>() / BLOCK;
            bad_blocks_seen.insert(bad);
            // The list of the same run: that block's 16 file-system blocks.
            const std::string list = read_file(base + ".badblocks");
            EXPECT_EQ(list.substr(0, list.find('\n')), std::to_string(bad * 16)) << name;
            EXPECT_TRUE(fs::exists(base + ".svg")) << name;
        }
        EXPECT_EQ(reports, kWriters);
        // A set drops duplicates, so a report that overwrote another or was written twice would
        // leave fewer than four blocks in it.
        EXPECT_EQ(bad_blocks_seen.size(), static_cast<size_t>(kWriters)) << "a report was lost";
        EXPECT_EQ(names().size(), static_cast<size_t>(3 * kWriters));
    }
}

TEST_F(ReportDir, ReportFilesAreReadableByAllWhateverTheUmask)
{
    auto rec = recorded_test(4 * BLOCK, {{1, EIO}});
    // A mask of 077 would cut a mode of 0644 down to 0600, and a mask of 0 would let wider modes
    // through, so 0644 under both shows that the result does not depend on the mask. The second
    // round's files take the next stem, beside the first's.
    for (const mode_t mask : {mode_t(0), mode_t(077)}) {
        SCOPED_TRACE(mask);
        const mode_t old_mask = umask(mask);
        ReportFiles files;
        std::string error;
        const bool written = report_files_write(dir_, *rec, verdict_of(*rec), 4096, &files, &error);
        // The mask belongs to the whole process, so it is put back before the ASSERT, which may
        // leave the test.
        umask(old_mask);
        ASSERT_TRUE(written) << error;
        for (const std::string &path : {files.json, files.badblocks, files.svg}) {
            struct stat st{};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
        }
    }
}

// A file system that fills during the write: no list without its report.
TEST_F(ReportDir, AFullFileSystemLeavesNeitherFileOfThePair)
{
    // In the script $1 is the folder and $2 the writer; the extra "sh" only fills $0. The writer's
    // status is echoed because the shell itself ends with that of ls.
    RIG_REQUIRE(false);
    // A 4 MiB tmpfs over the folder, in a mount namespace of its own that
    // goes with the shell: the list (1.4 MB) fits, the report (18 MB) not.
    const rig::Result run = rig::run(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs -o size=4m vardo-rig-full \"$1\" || exit 125; \"$2\" \"$1\" full; echo status $?; ls -A \"$1\"",
         "sh", dir_, REPORT_WRITER_CHILD},
        "", 120);
    // A mount that fails ends the shell with 125 and stops the test here, before an empty listing
    // could be taken for a good result.
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // ls -A also shows hidden names, so the exact match rules out a leftover temporary file as
    // well as a finished list.
    EXPECT_EQ(run.out, "status 1\n") << "files left on the full file system";
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
}

}  // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define REPORT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define REPORT_TEST_SANITIZED 1
#endif
#endif

// Each output out of memory, in a process that has none left to give (or,
// for the metrics, less than the file it merges needs): not written, said
// so, no temporary left, the file that was there as it was.
TEST_F(ReportDir, AnOutputOutOfMemoryIsNotWrittenAndLeavesNothing)
{
#ifdef REPORT_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's allocator neither fails as malloc does nor fits under an address-space limit";
#endif
    const struct {
        const char *output;
        const char *said;
        std::vector<std::string> left;  // in the folder afterwards
    } cases[] = {
        {"report", "/dev/sdv: report not written: out of memory\n", {}},
        {"metrics", "/dev/sdv: metrics not written: out of memory\n", {}},
        {"json", "/dev/sdv: report not written: out of memory\n", {}},
        // Running out part way, in the metrics file's read.
        {"metrics-file", "/dev/sdv: metrics not written: out of memory\n", {"vardo.prom"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        for (const std::string &name : names())
            fs::remove(dir_ + "/" + name);
        const rig::Result r = rig::run({REPORT_WRITER_CHILD, dir_, "oom", c.output}, "", 60);
        EXPECT_EQ(r.exit_status, 3) << r.err;
        EXPECT_EQ(r.err, c.said);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(names(), c.left);
        if (!c.left.empty()) {
            EXPECT_EQ(read_file(dir_ + "/vardo.prom"), std::string(12 << 20, '#') + "\n");
        }
    }
}

}  // namespace
