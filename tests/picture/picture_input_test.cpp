// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --picture REPORT OUT as root, on what someone else may have
// left: an OUT that is a device node, a FIFO, a symlink, a folder or the
// report itself is refused and left as it was; a crafted report gives a
// reason, never a crash; the error list, however long, does not make the
// memory grow.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "picture_support.h"
#include "record/disk_record.h"
#include "record/verdict.h"
#include "writers/picture_command.h"
#include "writers/report_json.h"

namespace {

namespace fs = std::filesystem;

// A read test of 64 blocks whose block 3 failed, as its report's text.
std::string good_report_once()
{
    // The identity and the size go in first, record_start comes before the blocks, and
    // record_finish before verdict_of reads the record.
    auto rec = std::make_unique<DiskRecord>();
    rec->device.path = "/dev/sdv";
    rec->device.name = "sdv";
    rec->device.model = "RIG TEST DISK";
    rec->device.serial = "S1";
    // 64 * 65536 = 4194304 bytes, so the 64 blocks fill the range exactly and there is no short
    // last block; blocks_total has to agree with it.
    rec->device.capacity_bytes = 64 * 65536;
    rec->test = "read";
    rec->blocks_total = 64;
    rec->end_bytes = rec->device.capacity_bytes;
    record_start(*rec);
    // Block 3 fails with errno 5 (EIO), the others with 0. It starts at 3 * 65536 = 196608, the
    // offset that the long error list below repeats.
    for (uint64_t b = 0; b < 64; ++b)
        record_block(*rec, b, 400, b == 3 ? 5 : 0);
    record_finish(*rec, false);
    return report_json_text(*rec, verdict_of(*rec));
}

const std::string &good_report()
{
    // Made on the first call and then shared, so a test that compares a file with good_report()
    // compares it with the very text it wrote there.
    static const std::string text = good_report_once();
    return text;
}

using Said = picture::CommandRun;

// The command runs in this process, so a umask or an alarm set by a test holds for it too.
Said picture(const std::string &report, const std::string &out) { return picture::picture_command_run(report, out); }

// The report's text with `from` (which must be in it) replaced by `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // The first match alone is replaced. Without the check, a key renamed in the report would
    // leave the text as it was, and a crafted case would quietly test the good report.
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The report with its error list made of `entries` copies of `entry`.
std::string with_errors(const std::string &report, size_t entries, const std::string &entry)
{
    // Everything from the last "errors" list on is cut off and closed again with "]}", so this
    // works only while that list is the last member of the report's outermost object.
    const size_t list = report.rfind("\"errors\":[");
    std::string text = report.substr(0, list) + "\"errors\":[";
    // Room for a comma with each entry and for the closing "]}", so that 300000 entries are
    // appended without the text being moved again and again.
    text.reserve(text.size() + entries * (entry.size() + 1) + 2);
    for (size_t i = 0; i < entries; ++i)
        text += (i == 0 ? "" : ",") + entry;
    return text + "]}";
}

TEST(PictureOut, AnOutThatIsNotARegularFileOrIsTheReportIsLeftAsItWas)
{
    // The cases share this one folder, and the checks after the loop rely on none of them having
    // touched the report or other.svg.
    const picture::ScratchDir dir;
    const std::string report = dir.file("report.json");
    picture::write_file(report, good_report());
    picture::write_file(dir.file("other.svg"), "another picture");
    fs::create_directory(dir.file("folder"));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    // Making a device node takes root's rights (CAP_MKNOD); without them the test ends here. The
    // umask may narrow the modes given here, which is why the loop compares the mode before with
    // the mode after and not with a fixed value.
    ASSERT_EQ(mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // as /dev/null
    fs::create_symlink(dir.file("other.svg"), dir.file("link.svg"));
    // A second name of the same inode: comparing the two paths as text would not show that OUT is
    // the report.
    fs::create_hard_link(report, dir.file("report-link.json"));
    const struct {
        std::string out;
        std::string reason;
    } cases[] = {
        {dir.file("null"), "a character device, not a regular file; not replaced"},
        {dir.file("fifo"), "a FIFO, not a regular file; not replaced"},
        {dir.file("folder"), "a folder, not a regular file; not replaced"},
        {dir.file("link.svg"), "a symlink, not a regular file; not replaced"},
        {report, "the report itself; not replaced by its picture"},
        {dir.file("report-link.json"), "the report itself; not replaced by its picture"},
        {dir.file("folder") + "/", "not the path of a file"},
    };
    // The reasons are compared in full, so a change of wording in the command has to be made in
    // the table as well.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        struct stat before{};
        // lstat, not stat: for link.svg the link itself must stay, and stat would look at
        // other.svg behind it.
        ASSERT_EQ(lstat(c.out.c_str(), &before), 0);
        const Said said = picture(report, c.out);
        EXPECT_EQ(said.status, 1);
        EXPECT_EQ(said.err, "vardo-cli: " + c.out + ": " + c.reason + "\n");
        struct stat after{};
        ASSERT_EQ(lstat(c.out.c_str(), &after), 0);
        // A new file moved over OUT would show as another inode. A write into the old file would
        // not, so the contents are compared after the loop.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_EQ(picture::read_file(report), good_report());
    EXPECT_EQ(picture::read_file(dir.file("other.svg")), "another picture");

    // A regular OUT is replaced, readable by all whatever the umask.
    const mode_t old_mask = umask(0);
    const Said said = picture(report, dir.file("other.svg"));
    // Put back before the checks: the mask belongs to the whole process, and a failing ASSERT_EQ
    // leaves the test at once.
    umask(old_mask);
    EXPECT_EQ(said.status, 0) << said.err;
    struct stat st{};
    ASSERT_EQ(stat(dir.file("other.svg").c_str(), &st), 0);
    // With a mask of 0 nothing is taken off the mode, so 0644 must be what the command itself set;
    // under the usual 022 a file made with 0666 would look the same.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(picture::parse_svg(dir.file("other.svg")).valid);
}

TEST(PictureInput, ACraftedReportGivesAReasonAndNoPicture)
{
    const picture::ScratchDir dir;
    const std::string good = good_report();
    // The brackets balance, so the text is well-formed JSON and its depth is the one ground for
    // refusing it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string many_slowest = "[";
    // 1048586 values of one digit: none is long by itself, so it is their number that must be
    // refused, not the size of a string or number.
    for (int i = 0; i < (1 << 20) + 10; ++i)
        many_slowest += i == 0 ? "1" : ",1";
    many_slowest += "]";
    std::string hundred_zeros = "[0";
    for (int i = 1; i < 100; ++i)
        hundred_zeros += ",0";
    hundred_zeros += "]";
    // Where a value is swapped, the old one stays under a made-up key: "seconds":1e400,"was":
    // followed by the old time. The text thus stays well-formed around the one thing that is
    // wrong. 1e400 lies beyond the largest double, about 1.8e308, while 2.8e215 still fits and
    // must be refused as a time.
    const struct {
        const char *what;
        std::string text;
        std::string reason;
    } cases[] = {
        {"a block size of 0", replaced(good, "\"block_bytes\":65536", "\"block_bytes\":0"), "no range or no block size"},
        {"a time beyond a double", replaced(good, "\"seconds\":", "\"seconds\":1e400,\"was\":"),
         "not JSON: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
        {"a time of millions of years", replaced(good, "\"seconds\":", "\"seconds\":2.8e215,\"was\":"),
         "\"seconds\" is not a time a test took"},
        {"a time before its start", replaced(good, "\"seconds\":", "\"seconds\":-1,\"was\":"),
         "\"seconds\" is not a time a test took"},
        {"nested without end", deep, "not a vardo report: nested deeper than a report is"},
        {"a string of 2 MiB", replaced(good, "\"RIG TEST DISK\"", "\"" + std::string(2 << 20, 'M') + "\""),
         "not a vardo report: a string or number of over 1048576 bytes"},
        {"a number of 2 MiB", replaced(good, "\"blocks_done\":64", "\"blocks_done\":" + std::string(2 << 20, '6')),
         "not a vardo report: a string or number of over 1048576 bytes"},
        {"a million values beside the errors", replaced(good, "\"slowest\":", "\"padding\":" + many_slowest + ",\"slowest\":"),
         "not a vardo report: more values than a report holds"},
        {"an error entry that is no error", with_errors(good, 1, "[1,2]"),
         "not a vardo report: an entry of \"errors\" has no \"offset\""},
        {"an error entry of a hundred values", with_errors(good, 1, "{\"offset\":0,\"x\":" + hundred_zeros + "}"),
         "not a vardo report: an entry of \"errors\" is not an error"},
        {"an error at a negative offset", with_errors(good, 1, "{\"offset\":-65536}"),
         "not a vardo report: an entry of \"errors\" has an \"offset\" that is not a count"},
        {"an error list that is not a list", replaced(good, "\"errors\":[", "\"errors\":7,\"e\":["), "\"errors\" is not a list"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The same path for each case, written anew. The message must name the report here, not
        // OUT as in the test above.
        const std::string report = dir.file("crafted.json");
        picture::write_file(report, c.text);
        const Said said = picture(report, dir.file("out.svg"));
        EXPECT_EQ(said.status, 1);
        EXPECT_EQ(said.err, "vardo-cli: " + report + ": " + c.reason + "\n");
        EXPECT_FALSE(fs::exists(dir.file("out.svg")));
    }
}

TEST(PictureInput, AReportThatIsNotARegularFileIsNeitherReadNorWaitedOn)
{
    const picture::ScratchDir dir;
    // Opening a FIFO for reading waits until someone opens it for writing, and nobody does here.
    ASSERT_EQ(mkfifo(dir.file("fifo.json").c_str(), 0644), 0);
    fs::create_directory(dir.file("folder.json"));
    // The reason expected is that of the device, not of the link: a symlink given as the report is
    // followed, while one given as OUT is refused as a symlink.
    fs::create_symlink("/dev/zero", dir.file("zero.json"));
    const struct {
        std::string report;
        std::string reason;
    } cases[] = {
        {dir.file("fifo.json"), "a FIFO, not a regular file"},
        {dir.file("folder.json"), "a folder, not a regular file"},
        {dir.file("zero.json"), "a character device, not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        // A read that waits on the FIFO or reads /dev/zero on is ended by the alarm.
        alarm(10);
        const Said said = picture(c.report, dir.file("out.svg"));
        // Cancels the alarm; left pending, it would end the test program during a later case or
        // test.
        alarm(0);
        EXPECT_EQ(said.status, 1);
        EXPECT_EQ(said.err, "vardo-cli: " + c.report + ": " + c.reason + "\n");
        EXPECT_FALSE(fs::exists(dir.file("out.svg")));
    }
}

// The largest memory a child drawing the report's picture took, in KiB.
long peak_kib_drawing(const std::string &report, const std::string &out)
{
    // The peak of a process does not fall again, so each drawing gets a child of its own. The
    // child starts with memory taken over from this process, so one figure alone says little and
    // the test compares two.
    const pid_t child = fork();
    if (child == 0)
        _exit(picture_command(report, out, stderr) == 0 ? 0 : 1);
    // The order of the conditions matters: after a failed fork, child is -1, and wait4(-1) would
    // wait for any child. A failure gives -1, which the caller's ASSERT_GT stops on.
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

#if defined(__SANITIZE_ADDRESS__)
// Only the limit on the memory is left out then; both reports are still drawn and their pictures
// compared.
constexpr bool PEAK_IS_THE_PROGRAMS = false;
#else
constexpr bool PEAK_IS_THE_PROGRAMS = true;
#endif

TEST(PictureInput, AnErrorListOfAnyLengthDoesNotMakeTheMemoryGrowWithIt)
{
    const picture::ScratchDir dir;
    const std::string good = good_report();
    // The entry of block 3, the one that failed in the good report. All copies name the same
    // block, so their number must not change the picture.
    const std::string entry = "{\"offset\":196608,\"length\":65536,\"kind\":\"io\",\"errno\":5,\"error\":\"Input/output error\"}";
    picture::write_file(dir.file("few.json"), with_errors(good, 1, entry));
    picture::write_file(dir.file("many.json"), with_errors(good, 300000, entry));
    // An entry is 83 bytes, 84 with its comma: 300000 of them make about 25.2 million bytes, just
    // over the 25165824 asked for here. A shorter entry needs a larger count.
    ASSERT_GT(fs::file_size(dir.file("many.json")), 24u << 20);
    const long few = peak_kib_drawing(dir.file("few.json"), dir.file("few.svg"));
    const long many = peak_kib_drawing(dir.file("many.json"), dir.file("many.svg"));
    ASSERT_GT(few, 0);
    ASSERT_GT(many, 0);
    // Held as JSON the list took ~1 KiB an entry; the loader keeps 16 bytes
    // of an entry for the record. Under AddressSanitizer the peak also holds
    // the freed memory that the sanitizer keeps in quarantine (256 MB), so
    // there it measures the sanitizer, not the loader.
    if (PEAK_IS_THE_PROGRAMS) {
        // At 16 bytes an entry the list takes about 4700 KiB, far below the limit of 65536 KiB; at
        // 1 KiB an entry it would take 300000 KiB and fail.
        EXPECT_LT(many - few, 64 * 1024) << few << " KiB against " << many << " KiB";
    }
    EXPECT_EQ(picture::read_file(dir.file("few.svg")), picture::read_file(dir.file("many.svg")));
}

}  // namespace
