// SPDX-License-Identifier: GPL-2.0-or-later
// The random pattern: a block's bytes made again match, a byte changed
// anywhere is found at that byte, another block's data is named, and the
// pattern of a seed and block stays what earlier reports were written with.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "libdiskprobe.h"
#include "dp_pattern.h"

namespace {

constexpr uint64_t kBlockBytes = 65536;
constexpr uint64_t kSeed = 0x1234567890abcdefULL;

std::vector<uint64_t> block_of(uint64_t block, uint64_t bytes = kBlockBytes, uint64_t seed = kSeed)
{
    std::vector<uint64_t> words(bytes / 8);
    dp_pattern_fill(words.data(), bytes, seed, block);
    return words;
}

TEST(Pattern, BlockMadeAgainMatchesWholeAndShort)
{
    for (uint64_t bytes : {kBlockBytes, uint64_t{512}, uint64_t{4096 + 512}}) {
        for (uint64_t block : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 40}) {
            const std::vector<uint64_t> words = block_of(block, bytes);
            EXPECT_EQ(dp_pattern_first_difference(words.data(), bytes, kSeed, block), DP_NO_MISMATCH)
                << bytes << " bytes, block " << block;
        }
    }
    // A short block is the start of the whole one: the disk's last block
    // is written and checked with the same bytes a whole block begins with.
    const std::vector<uint64_t> whole = block_of(7);
    EXPECT_EQ(dp_pattern_first_difference(whole.data(), 512, kSeed, 7), DP_NO_MISMATCH);
}

TEST(Pattern, ChangedByteFoundWhereItIs)
{
    for (uint64_t at : {uint64_t{0}, uint64_t{7}, uint64_t{8}, uint64_t{15}, uint64_t{16}, uint64_t{255},
                        uint64_t{256}, uint64_t{4095}, uint64_t{40000}, kBlockBytes - 1}) {
        std::vector<uint64_t> words = block_of(5);
        reinterpret_cast<unsigned char *>(words.data())[at] ^= 0x10;
        EXPECT_EQ(dp_pattern_first_difference(words.data(), kBlockBytes, kSeed, 5), at) << "byte " << at;
    }
}

TEST(Pattern, OtherDataIsAMismatch)
{
    const std::vector<uint64_t> zeros(kBlockBytes / 8, 0);
    EXPECT_EQ(dp_pattern_first_difference(zeros.data(), kBlockBytes, kSeed, 3), 0u);
    const std::vector<uint64_t> other_seed = block_of(3, kBlockBytes, kSeed + 1);
    EXPECT_EQ(dp_pattern_first_difference(other_seed.data(), kBlockBytes, kSeed, 3), 0u);
    // Block 2's data where block 3's belongs: its header's block number.
    const std::vector<uint64_t> neighbour = block_of(2);
    EXPECT_EQ(dp_pattern_first_difference(neighbour.data(), kBlockBytes, kSeed, 3), 8u);
}

TEST(Pattern, DataFoundNamesTheBlockItWasWrittenFor)
{
    struct Case {
        const char *what;
        uint64_t written_for;
        uint64_t seed;
        uint64_t corrupt_at;  // a byte inverted, or UINT64_MAX
        uint64_t expected;
    };
    const Case cases[] = {
        {"another block's", 1000, kSeed, UINT64_MAX, 1000},
        {"another block's, a byte past its first sector changed", 1000, kSeed, 600, 1000},
        {"its own", 42, kSeed, UINT64_MAX, DP_NO_STAMP},
        {"another run's", 1000, kSeed ^ 1, UINT64_MAX, DP_NO_STAMP},
        {"a header over other data", 1000, kSeed, 100, DP_NO_STAMP},
    };
    for (const Case &c : cases) {
        std::vector<uint64_t> words = block_of(c.written_for, kBlockBytes, c.seed);
        if (c.corrupt_at != UINT64_MAX)
            reinterpret_cast<unsigned char *>(words.data())[c.corrupt_at] ^= 0xff;
        EXPECT_EQ(dp_pattern_block_of(words.data(), kBlockBytes, kSeed, 42), c.expected) << c.what;
    }
    const std::vector<uint64_t> zeros(kBlockBytes / 8, 0);
    EXPECT_EQ(dp_pattern_block_of(zeros.data(), kBlockBytes, kSeed, 42), DP_NO_STAMP);
    const std::vector<uint64_t> short_block = block_of(9, 512);
    EXPECT_EQ(dp_pattern_block_of(short_block.data(), 512, kSeed, 8), 9u);
}

// No two 4 KiB pages of a run's blocks are alike, so a drive that
// deduplicates pages stores every one of them.
TEST(Pattern, NoPageRepeats)
{
    std::set<std::string> pages;
    for (uint64_t block = 0; block < 64; ++block) {
        const std::vector<uint64_t> words = block_of(block);
        const char *bytes = reinterpret_cast<const char *>(words.data());
        for (uint64_t page = 0; page < kBlockBytes / 4096; ++page)
            EXPECT_TRUE(pages.emplace(bytes + page * 4096, 4096).second) << "block " << block << " page " << page;
    }
}

// A resumed read-back makes the blocks that an earlier run of another
// build wrote: the words of a seed and block never change.
TEST(Pattern, WordsStayAsWritten)
{
    const std::vector<uint64_t> words = block_of(3, 512, 1);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 0xcc44318e6f1c9cb6ULL);
    EXPECT_EQ(words[63], 0x3e36cef1ada29b0cULL);  // worked out apart from the code
}

TEST(Pattern, NewSeedsDiffer)
{
    const uint64_t a = dp_pattern_new_seed();
    const uint64_t b = dp_pattern_new_seed();
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
}

}  // namespace
