// SPDX-License-Identifier: GPL-2.0-or-later
// The bad-block list: exactly the file-system blocks that overlap a failing
// test block, in the units asked for, in a form mke2fs and e2fsck take.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "writers/badblocks_list.h"
#include "report_support.h"
#include "rig.h"

namespace {

using report_test::recorded_test;

// Writes bad-block lists from recorded tests and compares them with block numbers worked out by
// hand, then gives such lists to the real e2fsprogs tools. list_text turns a record into the
// list's text, which the table test checks directly. The last test saves that text to a file,
// passes it to mke2fs and to e2fsck on blank images from FsImage, and reads the stored list back
// with dumpe2fs. A test block of this size spans 16 file-system blocks of 4096 bytes or 64 of
// 1024.
constexpr uint64_t BLOCK = 65536;

// The stream has to be closed before buf and size are used, since open_memstream sets them only on
// a flush or close. The buffer then belongs to the caller, so it is copied and freed.
std::string list_text(const DiskRecord &rec, uint64_t fs_block_bytes)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    EXPECT_TRUE(badblocks_write(out, rec, fs_block_bytes));
    std::fclose(out);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

// Both ends are included, and the last number has its newline too, as in the list itself.
std::string numbers(uint64_t first, uint64_t last)
{
    std::string text;
    for (uint64_t b = first; b <= last; ++b)
        text += std::to_string(b) + "\n";
    return text;
}

struct ListCase {
    const char *name;
    uint64_t end_bytes;
    // Maps the index of a failing test block to its errno.
    std::map<uint64_t, int> bad;
    uint64_t fs_block_bytes;
    std::string expected;
};

TEST(BadblocksList, NamesEveryOverlappingFileSystemBlockOnce)
{
    // 64 whole test blocks and a short last one of 12 KiB.
    const uint64_t short_end = 64 * BLOCK + 12288;
    const std::map<uint64_t, int> first_middle_last = {{0, EIO}, {30, EIO}, {64, EIO}};
    // With 4096-byte units, test block 30 starts at 30 * 16 = 480 and ends at 495, while the short
    // block 64 starts at 1024 and fills 12288 / 4096 = 3 units, up to 1026. A unit that is only
    // partly covered still counts: 1536 bytes after 128 KiB touch the 1024-byte blocks 128 and
    // 129.
    const ListCase cases[] = {
        {"4096", short_end, first_middle_last, 4096,
         numbers(0, 15) + numbers(480, 495) + numbers(1024, 1026)},
        {"1024", short_end, first_middle_last, 1024,
         numbers(0, 63) + numbers(1920, 1983) + numbers(4096, 4107)},
        {"65536", short_end, first_middle_last, 65536, "0\n30\n64\n"},
        {"a run of two", 8 * BLOCK, {{3, EIO}, {4, EIO}}, 4096, numbers(48, 79)},
        {"two errnos side by side", 8 * BLOCK, {{3, EIO}, {4, ENXIO}}, 65536, "3\n4\n"},
        {"short last block ending inside a file-system block", 2 * BLOCK + 1536, {{2, EIO}}, 1024,
         "128\n129\n"},
        {"clean", 8 * BLOCK, {}, 4096, ""},
    };
    for (const ListCase &c : cases) {
        auto rec = recorded_test(c.end_bytes, c.bad);
        EXPECT_EQ(list_text(*rec, c.fs_block_bytes), c.expected) << c.name;
    }
}

// A narrowed block lists the file-system blocks of its failing sectors: two
// runs of sectors in one file-system block name it once.
TEST(BadblocksList, NarrowedSectorsNameTheirFileSystemBlocksOnce)
{
    struct NarrowCase {
        const char *name;
        std::vector<SectorRun> sectors;  // of block 3 (sectors 384-511)
        uint64_t fs_block_bytes;
        std::string expected;
    };
    const NarrowCase cases[] = {
        {"two runs in one file-system block", {{385, 1}, {389, 2}}, 4096, "48\n"},
        {"one run over two file-system blocks", {{391, 2}}, 4096, "48\n49\n"},
        {"runs in two file-system blocks", {{385, 1}, {400, 1}}, 4096, "48\n50\n"},
        {"two runs in one 1024-byte block", {{386, 1}, {387, 1}}, 1024, "193\n"},
        {"read well sector by sector", {}, 4096, ""},
    };
    for (const NarrowCase &c : cases) {
        auto rec = recorded_test(8 * BLOCK, {{3, EIO}});
        rec->narrowed.push_back({3, c.sectors, c.sectors.empty() ? 0 : EIO});
        EXPECT_EQ(list_text(*rec, c.fs_block_bytes), c.expected) << c.name;
    }
}

TEST(BadblocksList, BlockSizesOfTheExtFileSystemsOnly)
{
    for (uint64_t ok : {1024, 2048, 4096, 65536})
        EXPECT_TRUE(badblocks_block_size_valid(ok)) << ok;
    // 512 and 131072 lie just outside the accepted sizes, and 3072 is a multiple of 1024 but no
    // power of two.
    for (uint64_t bad : {0, 512, 1000, 3072, 131072})
        EXPECT_FALSE(badblocks_block_size_valid(bad)) << bad;
}

// A blank image file that is removed with the object. The path depends only on the process, so two
// objects alive at once share one file, and creating the second wipes what the first held.
class FsImage {
public:
    explicit FsImage(uint64_t size_bytes)
        : path_("/tmp/vardo-rig-image-" + std::to_string(getpid()) + ".img")
    {
        // Opening for output empties a file left at this path, so the truncate after it yields
        // nothing but zeros.
        std::ofstream(path_).close();
        EXPECT_EQ(truncate(path_.c_str(), static_cast<off_t>(size_bytes)), 0);
    }
    ~FsImage() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// What dumpe2fs -b says the file system holds as bad blocks.
std::string bad_blocks_of(const std::string &image)
{
    const rig::Result r = rig::run({"dumpe2fs", "-b", image}, "", 60);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
}

TEST(BadblocksList, Mke2fsAndE2fsckTakeTheList)
{
    if (access("/sbin/mke2fs", X_OK) != 0 && access("/usr/sbin/mke2fs", X_OK) != 0)
        GTEST_SKIP() << "e2fsprogs is not installed";
    // The first block of a file system must be good: bad blocks in the
    // middle and in the short last test block only.
    const uint64_t end = 64 * BLOCK + 12288;
    auto rec = recorded_test(end, {{30, EIO}, {64, EIO}});
    for (uint64_t fs_block : {4096, 1024}) {
        SCOPED_TRACE(fs_block);
        // The inner block closes the stream, so the whole list is on disk before mke2fs reads it.
        const std::string list_path = "/tmp/vardo-rig-list-" + std::to_string(getpid());
        {
            std::ofstream out(list_path);
            out << list_text(*rec, fs_block);
        }
        const std::string expected = list_text(*rec, fs_block);

        // First way in: the list is given while the file system is made.
        FsImage made(end);
        rig::Result r = rig::run({"mke2fs", "-q", "-F", "-t", "ext2", "-b", std::to_string(fs_block),
                                  "-l", list_path, made.path()},
                                 "", 60);
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(bad_blocks_of(made.path()), expected);

        // Second way in: the file system is made without bad blocks and e2fsck adds them. This
        // reuses the path of the image above, whose check is finished by now.
        FsImage checked(end);
        r = rig::run({"mke2fs", "-q", "-F", "-t", "ext2", "-b", std::to_string(fs_block), checked.path()}, "",
                     60);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // A new file system is clean, so -f is needed to have it checked at all, and -y answers
        // the questions that nobody is there to answer.
        r = rig::run({"e2fsck", "-f", "-y", "-l", list_path, checked.path()}, "", 60);
        // 1: the file system was changed (the bad-block inode), which is the point.
        EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 1) << r.exit_status << r.out << r.err;
        EXPECT_EQ(bad_blocks_of(checked.path()), expected);
        unlink(list_path.c_str());
    }
}

}  // namespace
