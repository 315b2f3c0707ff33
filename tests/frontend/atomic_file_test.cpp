// SPDX-License-Identifier: GPL-2.0-or-later
// The one writer of files into a folder, as a run as root meets the folder:
// names planted by whoever else can write it (symlinks, FIFOs, device
// nodes, folders, huge files), the umask, names taken by another run, a
// write that fails half-way, the temporaries of a killed writer and a lock
// held by someone else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/held_folders.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a new folder under /tmp, already open as dir_, plus a root-only file beside it.
// Tests write through dir_ but check the outcome by path, with at(), read() and names(), so a
// result is not judged by the code that produced it.
class Folder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() overwrites the six X in the buffer it is given, so the template has to be a
        // writable string, and it holds the real path afterwards.
        std::string tmpl = "/tmp/vardo-atomic-file-" + std::to_string(getpid()) + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        path_ = tmpl;
        std::string error;
        dir_ = OutputDir::open(path_, &error);
        // A fatal failure in SetUp() keeps the test body from running, which is why the tests can
        // use *dir_ without checking it.
        ASSERT_TRUE(dir_) << error;
        // A file only root may read, as a planted symlink would aim at.
        secret_ = path_ + "-secret";
        // The file lies next to the folder, not in it, so names() does not list it. The temporary
        // stream is closed at the end of this statement, so the text is on file before the mode
        // changes.
        std::ofstream(secret_) << "root:secret-hash:19000:0:99999:7:::\n";
        chmod(secret_.c_str(), 0600);
    }
    void TearDown() override
    {
        dir_.reset();
        // The overloads that take an error code do not throw, so the cleanup also gets through
        // when SetUp() stopped early or a test removed something itself.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        fs::remove(secret_, ignored);
    }

    std::string at(const std::string &name) const { return path_ + "/" + name; }
    // Directory order is unspecified, hence the sort, which lets tests compare whole lists. Names
    // with a leading dot are included, so a temporary left behind shows up here.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto &entry : fs::directory_iterator(path_))
            found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    }
    // A file that cannot be opened reads as "", so comparing with a text that is not empty also
    // proves that the file exists.
    std::string read(const std::string &name) const
    {
        std::ifstream in(at(name), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The text is captured by value, because the body may run after the caller's string is gone. A
    // body reports success with true; fputs() returns EOF on an error.
    static FileBody text_body(const std::string &text)
    {
        return [text](FILE *out) { return std::fputs(text.c_str(), out) != EOF; };
    }

    // What a hostile neighbour can leave under a name; "" when this machine
    // cannot make it here (no mknod).
    std::string plant(const std::string &kind, const std::string &name) const
    {
        const std::string path = at(name);
        // A kind that matches no branch plants nothing and is still returned as if it had been
        // made, so a new kind needs both a branch here and an entry in PLANTED.
        if (kind == "symlink to a root-only file")
            fs::create_symlink(secret_, path);
        else if (kind == "symlink to /dev/zero")
            fs::create_symlink("/dev/zero", path);
        else if (kind == "dangling symlink")
            fs::create_symlink(at("nowhere"), path);
        else if (kind == "FIFO")
            EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
        else if (kind == "character device")
            return mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0 ? kind : "";  // like /dev/zero
        else if (kind == "folder")
            fs::create_directory(path);
        return kind;
    }

    std::string path_, secret_;
    std::optional<OutputDir> dir_;
};

// The strings are the keys plant() compares with, letter for letter, and also the trace text of a
// failure.
const char *const PLANTED[] = {"symlink to a root-only file", "symlink to /dev/zero", "dangling symlink",
                               "FIFO", "character device", "folder"};

TEST_F(Folder, APlantedNameIsNeitherReadNorWaitedOn)
{
    for (size_t i = 0; i < std::size(PLANTED); ++i) {
        const char *kind = PLANTED[i];
        SCOPED_TRACE(kind);
        const std::string name = "planted-" + std::to_string(i);
        // Only the kind that cannot be made here is passed over; the remaining kinds are still
        // tested.
        if (plant(kind, name).empty())
            continue;
        // The text starts with a known value, so the check below can tell that a refused read
        // leaves the caller's string alone and does not clear it.
        std::string text = "untouched", error;
        // A FIFO without a writer would block an open for reading forever.
        auto read = std::async(std::launch::async, [&] { return read_regular_file(*dir_, name, 1 << 20, &text, &error); });
        // The wait has to come before get(), which has no time limit of its own.
        ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the read waits";
        EXPECT_EQ(read.get(), ReadResult::refused);
        EXPECT_EQ(text, "untouched");
        // rfind() with position 0 can match only at the start, so this asks whether the error
        // begins with the full path.
        EXPECT_EQ(error.rfind(at(name) + ": ", 0), 0u) << error;
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    }
}

TEST_F(Folder, ReadsAreBoundedAndAMissingFileIsNoError)
{
    std::ofstream(at("small")) << "0123456789";
    const struct {
        const char *name;
        size_t max_bytes;
        ReadResult result;
        // The whole text for a file that is read, otherwise a part of the error. An empty string
        // is found in every error, so the "missing" row checks the result alone.
        const char *text_or_error;
    } cases[] = {
        {"small", 10, ReadResult::read, "0123456789"},
        {"small", 9, ReadResult::refused, "larger than 9 bytes"},
        {"missing", 10, ReadResult::absent, ""},
    };
    // The limit is inclusive: the file has 10 bytes, so a limit of 10 reads all of it and a limit
    // of 9 refuses it, without handing over the first 9.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at most " + std::to_string(c.max_bytes));
        std::string text, error;
        EXPECT_EQ(read_regular_file(*dir_, c.name, c.max_bytes, &text, &error), c.result);
        if (c.result == ReadResult::read)
            EXPECT_EQ(text, c.text_or_error);
        else
            EXPECT_NE(error.find(c.text_or_error), std::string::npos) << error;
    }
}

TEST_F(Folder, APlantedNameIsNotReplacedAndWhatItLeadsToIsUntouched)
{
    for (size_t i = 0; i < std::size(PLANTED); ++i) {
        const char *kind = PLANTED[i];
        SCOPED_TRACE(kind);
        const std::string name = "out-" + std::to_string(i);
        if (plant(kind, name).empty())
            continue;
        // lstat() looks at the planted name itself. stat() would follow a symlink to its target,
        // and would fail on the dangling one.
        struct stat before{};
        ASSERT_EQ(lstat(at(name).c_str(), &before), 0);
        std::string error;
        EXPECT_FALSE(atomic_file_replace(*dir_, name, text_body("picture"), &error));
        EXPECT_NE(error.find("not a regular file; not replaced"), std::string::npos) << error;
        struct stat after{};
        ASSERT_EQ(lstat(at(name).c_str(), &after), 0);
        // A replacement by rename would bring another inode under this name, so the same inode and
        // mode show that the planted entry is still the one there.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    // Had a write gone through the planted symlink, "picture" would stand here in place of the
    // first line.
    std::ifstream secret(secret_);
    std::string line;
    std::getline(secret, line);
    EXPECT_EQ(line, "root:secret-hash:19000:0:99999:7:::");
    // A refusal must not leave a temporary behind either; this looks once, after all kinds have
    // been tried.
    for (const std::string &name : names())
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST_F(Folder, FilesGetTheirModeWhateverTheUmask)
{
    std::ofstream(at("old")) << "old";
    chmod(at("old").c_str(), 0600);
    // A mask of 0 takes no permission away and 077 takes all from group and others, so one fixed
    // mode under all three shows that the umask has no say.
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        const mode_t old_mask = umask(mask);
        std::string error;
        // to_string() prints the mask in decimal, so the names are new-0, new-18 and new-63. They
        // have to differ, because atomic_files_create() does not write over a name that is taken.
        const std::string fresh = "new-" + std::to_string(mask);
        EXPECT_EQ(atomic_files_create(*dir_, {{fresh, text_body("x")}}, &error), CreateResult::written) << error;
        // "old" begins with mode 0600, so the first round also shows that a replaced file gets the
        // output mode and does not keep its former one.
        EXPECT_TRUE(atomic_file_replace(*dir_, "old", text_body("replaced"), &error)) << error;
        // The umask belongs to the whole process, so it is put back before an assertion can leave
        // the test.
        umask(old_mask);
        for (const std::string &name : {fresh, std::string("old")}) {
            struct stat st{};
            ASSERT_EQ(stat(at(name).c_str(), &st), 0);
            // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
            // one of those would fail the comparison too.
            EXPECT_EQ(st.st_mode & 07777, OUTPUT_FILE_MODE) << name;
        }
    }
    EXPECT_EQ(read("old"), "replaced");
}

TEST_F(Folder, ASetOfFilesIsNamedAllOrNone)
{
    std::ofstream(at("r.json")) << "another run's report";
    // The list comes first and the report second, so trouble with the report arises when the list
    // has been dealt with. A failing report still writes "{" before it returns false, as a write
    // that breaks off half-way.
    const auto set = [&](const std::string &stem, bool json_fails) {
        return std::vector<NewFile>{
            {stem + ".badblocks", text_body("32\n")},
            {stem + ".json", [json_fails](FILE *out) { return std::fputs("{", out) != EOF && !json_fails; }},
        };
    };
    std::string error;
    // The report's name is another run's: the list that was named first is taken back.
    EXPECT_EQ(atomic_files_create(*dir_, set("r", false), &error), CreateResult::taken);
    EXPECT_EQ(read("r.json"), "another run's report");
    // A write that fails: nothing is named.
    EXPECT_EQ(atomic_files_create(*dir_, set("s", true), &error), CreateResult::failed);
    EXPECT_EQ(error.rfind(at("s.json") + ": ", 0), 0u) << error;
    // This one list covers both failures: neither r.badblocks nor s.badblocks may remain, and no
    // temporary.
    EXPECT_EQ(names(), std::vector<std::string>{"r.json"});

    EXPECT_EQ(atomic_files_create(*dir_, set("t", false), &error), CreateResult::written) << error;
    EXPECT_EQ(read("t.badblocks"), "32\n");
    EXPECT_EQ(read("t.json"), "{");
}

TEST_F(Folder, AKilledWriterLeavesNothingAndTemporariesOfKilledWritersAreRemoved)
{
    // A writer killed during its write, in another process: its file was
    // never named, so nothing of it is left.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        // The child opens the folder anew. A descriptor inherited through fork() shares its open
        // file description, and with it any flock(), with the parent.
        std::optional<OutputDir> dir = OutputDir::open(path_, &error);
        atomic_file_replace(*dir, "killed.json", [&](FILE *out) {
            std::fputs("{\"half", out);
            // Without the flush the half text could still sit in the child's stdio buffer, and the
            // kill would hit a file with nothing in it.
            std::fflush(out);
            (void)!::write(ready[1], "x", 1);
            for (;;)
                pause();
            return true;
        }, &error);
        // Reached only if the write returns. _exit() skips the rest of the test and TearDown(),
        // which would otherwise remove the parent's folder.
        _exit(1);
    }
    // With the parent's copy of the write end closed, the read below ends with 0 if the child dies
    // early, instead of blocking for good.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never began";
    close(ready[0]);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    // Once the child has been waited for, its descriptors are closed, so names() shows the final
    // state.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(names(), std::vector<std::string>{});

    // Temporaries by name (where a file system has no unnamed files, or
    // from earlier versions) whose writers were killed: unlocked.
    const std::string killed_temporary = ".killed.json.tmp-0123456789abcdef";
    const std::string older_temporary = ".older.json.tmp-77-0";
    for (const std::string &name : {killed_temporary, older_temporary})
        std::ofstream(at(name)) << "{\"half";
    // A writer still at work, its lock held, and temporaries of other kinds.
    const std::string live = ".live.json.tmp-" + std::to_string(getpid()) + "-999";
    // The lock lives as long as this descriptor, so it stays open until the names have been
    // compared.
    const int live_fd = open(at(live).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(live_fd, 0);
    ASSERT_EQ(flock(live_fd, LOCK_EX), 0);
    // Unlocked and of the right form, but left out of the back-dating below: its recent time is
    // all that keeps it.
    const std::string fresh = ".fresh.json.tmp-4-2";
    std::ofstream(at(fresh)) << "just created, not yet locked";
    // Old and unlocked, but "first" has neither form of suffix, so it must stay.
    const std::string unlike = ".notes.tmp-first";
    std::ofstream(at(unlike)) << "not a temporary of ours";
    // The name has the right form and is made old, so what keeps it is that it is a symlink.
    const std::string linked = ".link.json.tmp-5-3";
    fs::create_symlink(secret_, at(linked));

    // All as if written two minutes ago.
    const timespec old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    // The live and the unlike file are aged as well, so their survival cannot be put down to a
    // recent time.
    for (const std::string &name : {killed_temporary, older_temporary, live, unlike})
        ASSERT_EQ(utimensat(AT_FDCWD, at(name).c_str(), old, 0), 0) << name;
    // Without AT_SYMLINK_NOFOLLOW this would age the secret file and leave the link looking new.
    ASSERT_EQ(utimensat(AT_FDCWD, at(linked).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

    std::string error;
    // An ordinary write is what sets off the removal. Of the six names planted, the two killed
    // ones go and four stay, next to the new next.json.
    ASSERT_TRUE(atomic_file_replace(*dir_, "next.json", text_body("{}"), &error)) << error;
    std::vector<std::string> want = {fresh, linked, live, unlike, "next.json"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(), want);
    close(live_fd);
    EXPECT_TRUE(fs::exists(secret_));
}

TEST_F(Folder, AHeldLockIsWaitedForBoundedlyAndNotAtAllAfterAStop)
{
    // Anyone who can read the folder can hold its lock.
    const int holder = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(holder, 0);
    // flock() locks belong to the open file description, so this second open of the folder
    // conflicts with dir_ although both are in one process.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    std::string error;
    auto start = std::chrono::steady_clock::now();
    // The empty function means that nothing can stop the wait early, so the 300 ms run out in
    // full; the message gives them as 0.3 s.
    EXPECT_FALSE(lock_dir_bounded(*dir_, 300, {}, &error));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(error, path_ + " stayed locked by another process for 0.3 s; not waited for longer");

    std::atomic<bool> stop{false};
    start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.store(true, std::memory_order_relaxed);
    });
    // The limit is 60 s and the stop comes after about 0.1 s. Returning within 30 s therefore
    // shows that the stop ended the wait, with room for a slow machine.
    EXPECT_FALSE(lock_dir_bounded(*dir_, 60000, [&] { return stop.load(std::memory_order_relaxed); }, &error));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(error, "stopped while waiting for the lock of " + path_ + ", held by another process");

    // Closing the only descriptor of that open releases the lock, so the same call as at first now
    // succeeds.
    close(holder);
    EXPECT_TRUE(lock_dir_bounded(*dir_, 300, {}, &error)) << error;
}

// Names another user could have made in advance: the temporaries an
// earlier version would have taken next in this process.
TEST_F(Folder, PreCreatedTemporaryNamesStopNoWrite)
{
    // Three stems with 4000 numbers each make 12000 names, in the form of two numbers joined by a
    // dash, with this process's id as the first.
    for (const char *name : {"pre.json", "set.json", "vardo.prom"})
        for (int n = 0; n < 4000; ++n)
            std::ofstream(at('.' + std::string(name) + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(n)))
                << "planted";
    const size_t planted = names().size();
    std::string error;
    EXPECT_TRUE(atomic_file_replace(*dir_, "pre.json", text_body("{}"), &error)) << error;
    EXPECT_TRUE(atomic_file_replace(*dir_, "pre.json", text_body("{\"again\":1}"), &error)) << error;
    EXPECT_EQ(atomic_files_create(*dir_, {{"set.json", text_body("[]")}}, &error), CreateResult::written) << error;
    EXPECT_TRUE(atomic_file_replace(*dir_, "vardo.prom", text_body("x 1\n"), &error)) << error;
    EXPECT_EQ(read("pre.json"), "{\"again\":1}");
    EXPECT_EQ(read("set.json"), "[]");
    // Four writes add only three names, since pre.json is written twice: 12000 planted names
    // become 12003.
    EXPECT_EQ(names().size(), planted + 3) << "a temporary was left, or a planted one removed";
}

// The kernel's flag of an unnamed file in open(2), without O_DIRECTORY.
constexpr uint32_t UNNAMED_FILE_FLAG = 020000000;

// Makes every openat(2) of an unnamed file fail with EOPNOTSUPP in this
// process, as a file system without them answers; false when seccomp
// cannot be had here.
bool refuse_unnamed_files()
{
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // The two last numbers of a jump say how many instructions to skip when it matches and when it
    // does not. The architecture is checked first, because call numbers differ between
    // architectures. args[2] is the flags argument of openat(); with the bit set the filter falls
    // through to the errno, and all else is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The flags' low word (both machines are little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, UNNAMED_FILE_FLAG),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, UNNAMED_FILE_FLAG, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without privileges the kernel takes a filter only after no_new_privs is set. A filter cannot
    // be taken off again, so this has to be called in a child process made for it.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where the file system has no unnamed files (an older kernel, vfat): each
// write goes through a temporary of 16 random hexadecimal digits, which is
// gone once the file has its name.
TEST_F(Folder, WithoutUnnamedFilesEachWriteGoesThroughARandomTemporary)
{
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(answer[0]);
        std::string said;
        if (!refuse_unnamed_files()) {
            // Tries the filter before relying on it: if unnamed files still worked, the writes
            // below would pass without going through a named temporary.
            said = "no seccomp";
        } else if (openat(dir_->fd(), ".", O_TMPFILE | O_WRONLY, 0600) >= 0 || errno != EOPNOTSUPP) {
            said = "unnamed files not refused";
        } else {
            std::vector<std::string> seen;
            const std::string folder = path_;
            // Makes a body that lists the folder while its own file is being written, the one
            // moment when the temporary can be seen. The bodies keep a pointer to seen, so it must
            // outlive them.
            const auto looking = [&seen, folder](const std::string &text) -> FileBody {
                std::vector<std::string> *into = &seen;
                return [into, folder, text](FILE *out) {
                    std::vector<std::string> found;
                    for (const auto &entry : fs::directory_iterator(folder))
                        found.push_back(entry.path().filename());
                    std::sort(found.begin(), found.end());
                    into->insert(into->end(), found.begin(), found.end());
                    return std::fputs(text.c_str(), out) != EOF;
                };
            };
            std::string error;
            std::vector<NewFile> set;
            set.push_back({"b.json", looking("[]")});
            const FileBody first = looking("{}"), again = looking("{\"again\":1}");
            // The chain stops at the first write that fails, so error belongs to that one.
            if (!atomic_file_replace(*dir_, "a.json", first, &error) ||
                atomic_files_create(*dir_, set, &error) != CreateResult::written ||
                !atomic_file_replace(*dir_, "a.json", again, &error))
                said = "not written: " + error;
            // Names are sent as words separated by spaces, which works because none of the names
            // used here contains one.
            for (const std::string &name : seen)
                said += " " + name;
        }
        (void)!::write(answer[1], said.data(), said.size());
        // Leaves without TearDown(), which would remove the folder the parent is about to check.
        _exit(0);
    }
    // The loop below ends when no write end is open any more, so the parent has to close its own.
    close(answer[1]);
    std::string said;
    char chunk[512];
    for (ssize_t n; (n = ::read(answer[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, static_cast<size_t>(n));
    close(answer[0]);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    if (said == "no seccomp")
        GTEST_SKIP() << "seccomp filters cannot be installed here";
    // What each body saw in the folder while it wrote: its own temporary,
    // and the names given before.
    std::istringstream words(said);
    std::map<std::string, int> temporaries;
    for (std::string name; words >> name;) {
        if (name == "a.json" || name == "b.json")
            continue;
        const size_t tmp = name.find(".tmp-");
        // This also catches the child's complaints: the first word of "unnamed files not refused"
        // or "not written: ..." has no ".tmp-", and the failure prints the whole message.
        ASSERT_NE(tmp, std::string::npos) << said;
        // The 5 is the length of ".tmp-", so the digits are what follows it.
        const std::string digits = name.substr(tmp + 5);
        EXPECT_EQ(digits.size(), 16u) << name;
        EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        // The key is what stands before ".tmp-", such as ".a.json". Each body sees one temporary,
        // its own, as earlier ones are gone by then: two writes of a.json give 2 and one of b.json
        // gives 1.
        temporaries[name.substr(0, tmp)] += 1;
    }
    EXPECT_EQ(temporaries.size(), 2u) << said;
    EXPECT_EQ(temporaries[".a.json"], 2) << said;
    EXPECT_EQ(temporaries[".b.json"], 1) << said;
    EXPECT_EQ(names(), (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_EQ(read("a.json"), "{\"again\":1}");
    EXPECT_EQ(read("b.json"), "[]");
}

// The folder as someone else may have left it: refused, with what to do,
// or taken as it is.
TEST_F(Folder, AFolderAnotherUserCouldChangeIsRefused)
{
    const std::string real = at("real");
    const struct {
        const char *what;
        std::string open;  // the path given
        // Run only when its row's turn comes, after the folder has been emptied, so the rows can
        // reuse the names "real" and "link".
        std::function<void()> make;
        const char *refusal;  // "" when taken
    } cases[] = {
        {"a symbolic link to root's folder", at("link"),
         [&] {
             fs::create_directory(real);
             chmod(real.c_str(), 0700);
             fs::create_directory_symlink(real, at("link"));
             // lchown() changes the link itself, where chown() would change the folder it points
             // to. Giving files to another uid needs root.
             ASSERT_EQ(lchown(at("link").c_str(), 65534, 65534), 0);
         },
         ": a symbolic link, not followed: name the folder by its own path"},
        {"a folder under a symbolic link", at("link") + "/sub",
         [&] {
             fs::create_directories(real + "/sub");
             // Here the link is in the middle of the path and the last part is a real folder, so
             // checking the last part alone would miss it.
             fs::create_directory_symlink(real, at("link"));
         },
         "/link is a symbolic link, not followed"},
        {"another user's folder", real,
         [&] {
             fs::create_directory(real);
             ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
         },
         "owned by uid 65534"},
        {"writable by its group alone", real,
         [&] {
             fs::create_directory(real);
             // The mode is set on its own, since the umask would cut the one given at creation.
             // 0770 opens the folder to the group only and 0757 to others only, so each check is
             // tested without the other.
             chmod(real.c_str(), 0770);
         },
         "writable by its group (mode 0770) without the sticky bit"},
        {"writable by others", real,
         [&] {
             fs::create_directory(real);
             chmod(real.c_str(), 0757);
         },
         "writable by others (mode 0757) without the sticky bit"},
        {"writable by all, sticky", real,
         [&] {
             fs::create_directory(real);
             // In a sticky folder, only the owner of a file or of the folder, or root, can rename
             // or remove the file. That is why writable by all is accepted here, as in /tmp.
             chmod(real.c_str(), 01777);
         },
         ""},
        {"root's, group-writable by root", real,
         [&] {
             fs::create_directory(real);
             chmod(real.c_str(), 0755);
         },
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // names() returns a copy, so removing entries does not disturb the loop.
        for (const std::string &name : names())
            fs::remove_all(at(name));
        c.make();
        std::string error;
        const std::optional<OutputDir> folder = OutputDir::open(c.open, &error);
        if (std::string(c.refusal).empty()) {
            EXPECT_TRUE(folder) << error;
            EXPECT_EQ(output_dir_problem(c.open), "");
            continue;
        }
        EXPECT_FALSE(folder);
        EXPECT_EQ(error.rfind(c.open + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        // output_dir_problem() has to give the same text as the error of open() for the same path,
        // and "" where open() succeeds.
        EXPECT_EQ(output_dir_problem(c.open), error);
        EXPECT_FALSE(fs::exists(real + "/x.json"));
    }
}

// A folder held from the start is where every later file goes, whatever
// is put under its path meanwhile.
TEST_F(Folder, AHeldFolderKeepsItsFilesWhenItsPathIsSwapped)
{
    const std::string held = at("held");
    fs::create_directory(held);
    std::string error;
    ASSERT_TRUE(output_folder_hold(held, &error)) << error;
    // The held folder moves away and a symlink to another folder takes its path, so anything that
    // looked the path up again would end in "elsewhere" or be refused.
    fs::rename(held, at("moved"));
    fs::create_directory(at("elsewhere"));
    fs::create_directory_symlink(at("elsewhere"), held);
    // Asked for by the old path, which is now a symlink. OutputDir::open() refuses those, so
    // success means that the held folder was found.
    std::optional<OutputDir> folder = output_folder_of(held, &error);
    ASSERT_TRUE(folder) << error;
    ASSERT_TRUE(atomic_file_replace(*folder, "final.json", text_body("{}"), &error)) << error;
    EXPECT_TRUE(fs::exists(at("moved/final.json")));
    EXPECT_FALSE(fs::exists(at("elsewhere/final.json")));
    // Its owner and mode are looked at again at each use.
    ASSERT_EQ(chmod(at("moved").c_str(), 0777), 0);
    EXPECT_FALSE(output_folder_of(held, &error));
    EXPECT_NE(error.find("without the sticky bit"), std::string::npos) << error;
}

TEST(AtomicFilePaths, APathSplitsIntoItsFolderAndAFileName)
{
    const struct {
        const char *path, *dir, *name;
    } good[] = {{"out.svg", ".", "out.svg"}, {"/out.svg", "/", "out.svg"}, {"a/b/out.svg", "a/b", "out.svg"}};
    // A path without a slash belongs to ".", and for "/out.svg" the folder is "/", not the empty
    // text before the slash.
    for (const auto &c : good) {
        std::string dir, name, error;
        EXPECT_TRUE(split_file_path(c.path, &dir, &name, &error)) << c.path;
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(name, c.name);
    }
    // None of these ends in a usable file name: nothing follows the last slash, or the last part
    // is "." or "..", which are folders.
    for (const char *bad : {"", "dir/", "a/..", ".", "/"}) {
        std::string dir, name, error;
        EXPECT_FALSE(split_file_path(bad, &dir, &name, &error)) << bad;
        EXPECT_EQ(error, std::string(bad) + ": not the path of a file");
    }
}

}  // namespace
