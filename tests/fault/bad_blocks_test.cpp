// SPDX-License-Identifier: GPL-2.0-or-later
// Bad blocks where they are easiest to miss or to invent: the first block,
// the last one (whole and partial), one in the middle and a run of 1000.
// Both programs must report exactly those blocks as failed, every other
// block as good, and reach the end of the disk.
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "fault_support.h"

namespace fault {
namespace {

struct BadCase {
    const char *name;
    uint64_t size;  // bytes
    std::vector<rig::BlockRange> bad;
};

const BadCase kCases[] = {
    // 1101 blocks, the last one half a block.
    {"FirstMiddleRunAndPartialLast", 1100 * kBlock + kBlock / 2,
     {{0, 0}, {40, 40}, {60, 1059}, {1100, 1100}}},
    {"FirstAndWholeLast", 64 * kBlock, {{0, 0}, {31, 31}, {63, 63}}},
};

uint64_t blocks_of(const BadCase &c) { return (c.size + kBlock - 1) / kBlock; }

std::set<uint64_t> bad_blocks_of(const BadCase &c)
{
    std::set<uint64_t> bad;
    for (const rig::BlockRange &r : c.bad)
        for (uint64_t b = r.first; b <= r.last; ++b)
            bad.insert(b);
    return bad;
}

// Line k (1-based) reports block k - 1.
void expect_lines_report_exactly(const std::vector<BlockLine> &lines, const BadCase &c,
                                 bool written)
{
    const uint64_t total = blocks_of(c);
    const std::set<uint64_t> bad = bad_blocks_of(c);
    ASSERT_EQ(lines.size(), total) << "one line per block, to the last";
    size_t wrong = 0;
    for (uint64_t k = 0; k < lines.size(); ++k) {
        const BlockLine &line = lines[k];
        EXPECT_EQ(line.index, k + 1);
        EXPECT_EQ(line.total, total);
        EXPECT_EQ(line.written, written);
        const int expected_errno = bad.count(k) ? EIO : 0;
        if (line.err != expected_errno && ++wrong <= 10)
            ADD_FAILURE() << "block " << k << " reported errno " << line.err << ", expected "
                          << expected_errno;
    }
    EXPECT_EQ(wrong, 0u) << "blocks misreported";
}

// Test names and messages show the case by its name.
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class BadBlocks : public FaultTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadBlocks, CliReadReportsExactlyTheBadBlocksAndReachesTheEnd)
{
    const BadCase &c = GetParam();
    GuardedDisk sdv(c.size, c.bad, {}, 11);

    rig::Result r = rig::run(sdv.sandbox.command({cli_path()}), "2 0\n0\n", 60, program_env());
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "Performing read-test of 'sdv' with block size of 65536 bytes\n"), 1u);
    expect_lines_report_exactly(block_lines(r.out), c, false);
    EXPECT_NE(r.out.find("Exiting due to chosen action"), std::string::npos);
    sdv.guard.check();
    EXPECT_DISK_CLOSED(sdv.disk.device());
}

// Writes fail on the bad blocks too; every other block must really be zero
// afterwards, and the bad ones keep what they held.
TEST_P(BadBlocks, CliZeroFillReportsExactlyTheBadBlocksAndWritesAllOthers)
{
    const BadCase &c = GetParam();
    rig::FaultyDisk disk(c.size, c.bad, {});
    disk.fill_pattern(12);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());

    rig::Result r = rig::run(sandbox.command({cli_path()}), "3 0 y\n0\n", 60, program_env());
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    expect_lines_report_exactly(block_lines(r.out), c, true);

    const std::set<uint64_t> bad = bad_blocks_of(c);
    int fd = open(disk.backing_file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> block(kBlock);
    size_t wrong = 0;
    for (uint64_t b = 0; b < blocks_of(c); ++b) {
        ssize_t got = pread(fd, block.data(), kBlock, static_cast<off_t>(b * kBlock));
        ASSERT_GT(got, 0);
        bool zero = std::all_of(block.begin(), block.begin() + got, [](char x) { return x == 0; });
        if (zero == (bad.count(b) != 0) && ++wrong <= 10)
            ADD_FAILURE() << "block " << b << (zero ? " was zeroed although bad" : " was not zeroed");
    }
    close(fd);
    EXPECT_EQ(wrong, 0u);
}

// The map shows one glyph per block: glyph i is block i. The error counter
// counts every bad block.
TEST_P(BadBlocks, CursesMapAndErrorCounterShowExactlyTheBadBlocks)
{
    const BadCase &c = GetParam();
    GuardedDisk sdv(c.size, c.bad, {}, 13);

    CursesSession session(sdv.sandbox, program_env(), 140, 40);
    session.start_action(0, 2);
    Screen s;
    ASSERT_TRUE(session.wait_run_over(60, &s)) << s.text;
    EXPECT_TRUE(s.has("Completed.")) << s.text;

    const uint64_t total = blocks_of(c);
    const std::set<uint64_t> bad = bad_blocks_of(c);
    std::u32string expected_map;
    for (uint64_t b = 0; b < total; ++b)
        expected_map += bad.count(b) ? kErrorGlyph : U'?';
    const std::u32string map = s.map();
    ASSERT_EQ(map.size(), total) << s.text;
    size_t wrong = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        bool is_error = map[i] == kErrorGlyph;
        if (is_error != (expected_map[i] == kErrorGlyph) && ++wrong <= 10)
            ADD_FAILURE() << "glyph of block " << i << (is_error ? " shows an error" : " shows no error");
    }
    EXPECT_EQ(wrong, 0u);

    const auto counters = s.counters();
    uint64_t sum = 0;
    for (const auto &n : counters) {
        ASSERT_TRUE(n.has_value()) << s.text;
        sum += *n;
    }
    EXPECT_EQ(sum, total);
    EXPECT_EQ(counters[6], bad.size());
    ASSERT_TRUE(s.current_lba().has_value() && s.last_lba().has_value()) << s.text;
    EXPECT_EQ(*s.current_lba(), c.size / 512);
    EXPECT_EQ(*s.last_lba(), c.size / 512);

    ASSERT_TRUE(session.back_to_device_menu());
    EXPECT_DISK_CLOSED(sdv.disk.device());
    session.quit_and_expect_clean_exit();
    sdv.guard.check();
}

INSTANTIATE_TEST_SUITE_P(Layouts, BadBlocks, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fault
