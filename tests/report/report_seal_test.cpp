// SPDX-License-Identifier: GPL-2.0-or-later
// The seal of the reports that may steer a write or a skip: the machine's
// key (made once, root's alone, never taken from a place another user could
// have prepared), a sealed report that loads as trusted and every edit or
// foreign seal refused with its reason while --picture still reads it, and
// the owner and mode of the report and its folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>

#include "report_support.h"
#include "writers/report_files.h"
#include "writers/report_json.h"
#include "writers/report_load.h"
#include "writers/report_seal.h"
#include "writers/report_trust.h"

namespace {

namespace fs = std::filesystem;
using report_test::read_file;

// Checks sealing and loading with real files in a new folder under /tmp, as root, because owners
// and modes are part of what is judged. SetUp names a key folder but leaves it unmade;
// sealed_report() makes the key there and writes a report with it, and trusted() loads a path
// against that same key folder. So a report has to be sealed before a refusal can be pinned on one
// cause. The refusals are tables in which a row spoils one thing and names a piece of the expected
// message, so that a refusal for another reason fails too.
constexpr uid_t NOBODY = 65534;

// The stream is a temporary, closed at the end of its statement, so the text is on file before the
// mode is set. The chmod gives the exact mode whatever the umask. A failed ASSERT here leaves this
// helper only; the calling test goes on.
void write_text(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

class Seal : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, with dir_
        // empty.
        if (geteuid() != 0)
            GTEST_SKIP() << "the seal's key and the owners are root's: run as root";
        // mkdtemp writes the final name over the X's, hence the writable buffer; dir_ is set only
        // after it worked, so TearDown has no half-made name to remove.
        std::string tmpl = "/tmp/vardo-rig-reports-" + std::to_string(getpid()) + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        keys_ = dir_ + "/keys";
        reports_ = dir_ + "/reports";
        // Only the report folder is made here: a test checks that a mere look for the key does not
        // create keys_. The chmod undoes the umask, since with 002 the folder would be 0775 and
        // refused as writable by its group.
        fs::create_directory(reports_);
        chmod(reports_.c_str(), 0755);
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!dir_.empty())
            fs::remove_all(dir_, ignored);
    }
    // A sealed report of a read test with many failing blocks: its error
    // list spans many of the loader's reads.
    std::string sealed_report(const std::string &folder)
    {
        // Blocks 100, 102, ... 5998: 2950 errors, no two of them adjacent.
        std::map<uint64_t, int> bad;
        for (uint64_t b = 100; b < 6000; b += 2)
            bad[b] = EIO;
        // Kept in rec_ so that a test can write the same record again without a seal and compare
        // the bytes.
        rec_ = report_test::recorded_test(8000 * 65536, bad);
        std::string error;
        // Makes the key on the first call and opens the same one later. The checks are EXPECT
        // because ASSERT cannot be used in a function that returns a value; without a key a null
        // pointer is passed on, and callers check the returned path.
        const std::optional<SealKey> key = SealKey::open(keys_, true, &error);
        EXPECT_TRUE(key) << error;
        ReportFiles files;
        EXPECT_TRUE(report_files_write(folder, *rec_, verdict_of(*rec_), 4096, &files, &error, key ? &*key : nullptr))
            << error;
        return files.json;
    }
    // Record and verdict are thrown away: only the answer and the error text matter. Passing keys_
    // keeps the machine's real key out of the test.
    bool trusted(const std::string &path, std::string *error)
    {
        DiskRecord rec;
        VerdictResult verdict;
        return report_load_trusted(path, rec, verdict, error, keys_);
    }
    std::string dir_, keys_, reports_;
    std::unique_ptr<DiskRecord> rec_;
};

TEST_F(Seal, TheKeyIsMadeOnceRootsAloneAndOnlyWhenAsked)
{
    std::string error;
    EXPECT_FALSE(SealKey::open(keys_, false, &error));
    EXPECT_FALSE(fs::exists(keys_)) << "a look made the folder";
    const std::optional<SealKey> made = SealKey::open(keys_, true, &error);
    ASSERT_TRUE(made) << error;
    struct stat folder {}, key {};
    ASSERT_EQ(stat(keys_.c_str(), &folder), 0);
    ASSERT_EQ(stat((keys_ + "/seal.key").c_str(), &key), 0);
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit
    // fails as well.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(key.st_mode & 07777, 0600u);
    EXPECT_EQ(key.st_size, static_cast<off_t>(SEAL_KEY_BYTES));
    EXPECT_EQ(key.st_uid, 0u);
    // The folder may hold the reports too, readable by all.
    ASSERT_EQ(chmod(keys_.c_str(), 0755), 0);
    // Creation is asked for again, now with a key present and the folder at 0755: reading by
    // others is accepted, where the next test has 0775 refused.
    const std::optional<SealKey> again = SealKey::open(keys_, true, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(std::memcmp(made->data(), again->data(), SEAL_KEY_BYTES), 0) << "a second key over the first";
    // The whole listing is compared, so a leftover under any name is noticed.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(keys_))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"seal.key"}) << "a temporary was left";
}

TEST_F(Seal, AKeyOrFolderAnotherUserCouldHavePlacedOrReadIsRefused)
{
    // As long as a real key, so that its size is not what gets it refused.
    const std::string planted(SEAL_KEY_BYTES, 'k');
    const struct {
        const char *name;
        std::function<void(const std::string &dir)> plant;
        const char *reason;
    } cases[] = {
        {"folder writable by its group",
         [](const std::string &d) {
             fs::create_directory(d);
             chmod(d.c_str(), 0775);
         },
         "open to group or others (mode 775)"},
        {"folder of another user",
         [](const std::string &d) {
             fs::create_directory(d);
             chmod(d.c_str(), 0700);
             // This ASSERT returns from the lambda only, not from the test.
             ASSERT_EQ(chown(d.c_str(), NOBODY, NOBODY), 0);
         },
         "owned by uid 65534, not by root"},
        {"folder a symbolic link",
         [](const std::string &d) {
             // The link's target is root's and 0700, so only the link itself can be objected to.
             fs::create_directory(d + "-real");
             chmod((d + "-real").c_str(), 0700);
             fs::create_directory_symlink(d + "-real", d);
         },
         "not a folder (a symbolic link?)"},
        {"key a symbolic link",
         [&](const std::string &d) {
             fs::create_directory(d);
             chmod(d.c_str(), 0700);
             // Right size, owner and mode, outside the key folder; the last check of this test
             // reads it again.
             write_text(d + "-elsewhere", planted, 0600);
             fs::create_symlink(d + "-elsewhere", d + "/seal.key");
         },
         "a symbolic link"},
        {"key readable by its group",
         [&](const std::string &d) {
             fs::create_directory(d);
             chmod(d.c_str(), 0700);
             write_text(d + "/seal.key", planted, 0640);
         },
         "open to group or others (mode 640)"},
        {"key of another user",
         [&](const std::string &d) {
             fs::create_directory(d);
             chmod(d.c_str(), 0700);
             write_text(d + "/seal.key", planted, 0600);
             ASSERT_EQ(chown((d + "/seal.key").c_str(), NOBODY, NOBODY), 0);
         },
         "owned by uid 65534"},
        {"key of another size",
         [](const std::string &d) {
             fs::create_directory(d);
             chmod(d.c_str(), 0700);
             write_text(d + "/seal.key", "short", 0600);
         },
         "not a key (a regular file of 32 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is named by the row's index. The last check relies on it: "key a symbolic
        // link" is row 3, so its target is 3-elsewhere, and moving the rows means changing that
        // name.
        const std::string d = dir_ + "/" + std::to_string(&c - cases);
        c.plant(d);
        std::string error;
        // Asked to create, open() must still refuse what it finds rather than put a new key in its
        // place.
        EXPECT_FALSE(SealKey::open(d, true, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    EXPECT_EQ(read_file(dir_ + "/3-elsewhere"), planted) << "the key was written through the symlink";
}

TEST_F(Seal, TheSealCoversTheReportsOwnBytesAndEveryEditOrForeignSealIsRefused)
{
    const std::string path = sealed_report(reports_);
    ASSERT_FALSE(path.empty());
    const std::string text = read_file(path);
    // The report as written unsealed, with the seal as its last member.
    EXPECT_EQ(report_test::unsealed(text), report_json_text(*rec_, verdict_of(*rec_)) + "\n");
    EXPECT_GT(text.size(), 4u * 65536) << "the report should span several reads";
    std::string error;
    EXPECT_TRUE(trusted(path, &error)) << error;

    // This key has to be made here, because resealed() opens a key without creating one.
    const std::string other_keys = dir_ + "/other-machine";
    ASSERT_TRUE(SealKey::open(other_keys, true, &error)) << error;
    std::string edited = text;
    const size_t done = edited.find("\"blocks_done\":8000");
    ASSERT_NE(done, std::string::npos);
    // 18 is the length of the old text and of the new, so the report keeps its size and only the
    // content differs.
    edited.replace(done, 18, "\"blocks_done\":7999");
    const struct {
        const char *name;
        std::string text;
        const char *reason;
    } cases[] = {
        {"a figure changed", edited, "its seal does not match"},
        {"the last error's byte changed", [&] {
             std::string t = text;
             // The digit stands 8 bytes after the opening quote of "errno":5. Taking the last
             // match puts the edit deep in the file, beyond the loader's first read.
             t[t.rfind("\"errno\":5")+8] = '4';
             return t;
         }(), "its seal does not match"},
        {"sealed on another machine", report_test::resealed(text, other_keys), "its seal does not match"},
        {"no seal", report_test::unsealed(text), "it carries no seal"},
        {"text after the seal", text + "{}\n", "it carries no seal"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = reports_ + "/copy-" + std::to_string(&c - cases) + ".json";
        // Mode 0644 in root's 0755 folder, so owner and mode give no cause for refusal and the
        // text alone decides.
        write_text(copy, c.text);
        EXPECT_FALSE(trusted(copy, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // rfind from position 0 means "starts with": the message has to open with the path.
        EXPECT_EQ(error.rfind(copy + ": ", 0), 0u) << error;
        DiskRecord rec;
        VerdictResult verdict;
        // With {} after the object the text is no longer one JSON value, so the plain loader is
        // not expected to take it.
        if (std::string(c.name) != "text after the seal") {
            EXPECT_TRUE(report_load(copy, rec, verdict, &error)) << "--picture reads any report: " << error;
        }
    }
    // Root of the machine can seal again what it edited.
    const std::string resealed = reports_ + "/resealed.json";
    // The figure still reads 7999 here: the seal vouches for the bytes and the key, not for what
    // the figures say.
    write_text(resealed, report_test::resealed(edited, keys_));
    EXPECT_TRUE(trusted(resealed, &error)) << error;
}

TEST_F(Seal, AReportOrFolderAnotherUserOwnsOrCanWriteIsRefused)
{
    // The first row is the accepted state and each later row departs from it. Rows 01777 and 0777
    // differ only in the sticky bit, which keeps other users from renaming or removing root's file
    // in a shared folder.
    const struct {
        const char *name;
        mode_t folder_mode;
        uid_t folder_owner;
        mode_t file_mode;
        uid_t file_owner;
        bool symlink;
        const char *reason;  // nullptr: trusted
    } cases[] = {
        {"root's", 0755, 0, 0644, 0, false, nullptr},
        {"a sticky folder open to all (as /tmp)", 01777, 0, 0644, 0, false, nullptr},
        {"a folder of another user", 0755, NOBODY, 0644, 0, false, "is owned by uid 65534, not by root"},
        {"a folder writable by others", 0777, 0, 0644, 0, false, "is writable by group or others"},
        {"a folder writable by its group", 0775, 0, 0644, 0, false, "is writable by group or others"},
        {"a file of another user", 0755, 0, 0644, NOBODY, false, "the file is owned by uid 65534"},
        {"a file writable by others", 0755, 0, 0666, 0, false, "the file is writable by group or others"},
        {"a symbolic link to it", 0755, 0, 0644, 0, true, "a symbolic link: name the report itself"},
    };
    const std::string original = sealed_report(reports_);
    ASSERT_FALSE(original.empty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_ + "/case-" + std::to_string(&c - cases);
        fs::create_directory(folder);
        const std::string path = folder + "/report.json";
        // The bytes are copied with their seal, which does not depend on the path; the first row
        // shows that such a copy loads.
        write_text(path, read_file(original), c.file_mode);
        ASSERT_EQ(chown(path.c_str(), c.file_owner, c.file_owner), 0);
        std::string named = path;
        if (c.symlink) {
            named = folder + "/link.json";
            // Its target has a good owner and mode, so the refusal is about the link.
            fs::create_symlink(path, named);
        }
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        std::string error;
        const bool ok = trusted(named, &error);
        if (c.reason == nullptr) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

}  // namespace
