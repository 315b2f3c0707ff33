// SPDX-License-Identifier: GPL-2.0-or-later
// When an unattended test stops a disk by itself: a stand-in for the disk
// answers the size and re-read questions, and a sequence of block results
// must stop at the right block with the right reason, or not at all.
#include <gtest/gtest.h>

#include <errno.h>

#include <optional>
#include <string>
#include <vector>

#include "record/verdict.h"
#include "session/disk_stop.h"

namespace {

constexpr uint64_t kSize = 1 << 30;

struct Disk {
    uint64_t size = kSize;
    int reread_errno = 0;
    std::vector<uint64_t> reread;  // the blocks asked for again
};

DiskProbe probe_of(Disk &disk)
{
    DiskProbe probe;
    probe.size_now = [](void *priv) -> std::optional<uint64_t> { return static_cast<Disk *>(priv)->size; };
    probe.reread = [](void *priv, uint64_t block) {
        auto *d = static_cast<Disk *>(priv);
        d->reread.push_back(block);
        return d->reread_errno;
    };
    probe.priv = &disk;
    return probe;
}

struct Case {
    const char *name;
    uint64_t good_blocks;  // blocks 0.. read well first
    uint64_t failing;      // then this many fail with err
    int err;
    uint64_t max_errors;
    uint64_t size_after;  // what the disk says its size is from block good_blocks on
    int reread_errno;
    // Expected: the block after which the test stops (none: it goes on to
    // the end), and the reason.
    std::optional<uint64_t> stops_after;
    std::string reason;
    uint64_t failing_recorded;  // the failing blocks the record holds at the end
    uint64_t not_answering = 0;
    uint64_t block_us = 100;
    uint64_t past_new_end = 0;  // blocks reached past the end of a disk that shrank
};

const Case kCases[] = {
    {"GoneErrnoStopsAtOnce", 10, 5, ENODEV, 0, kSize, 0, 10,
     "the disk stopped answering at block 10 (ENODEV)", 0, 1},
    {"NoDeviceOrAddressStopsAtOnce", 4, 5, ENXIO, 0, kSize, 0, 4,
     "the disk stopped answering at block 4 (ENXIO)", 0, 1},
    {"NoMediumStopsAtOnce", 3, 5, ENOMEDIUM, 0, kSize, 0, 3,
     "the disk stopped answering at block 3 (ENOMEDIUM)", 0, 1},
    {"SizeZeroStopsAtOnce", 7, 5, EIO, 0, 0, 0, 7,
     "the disk stopped answering at block 7 (its size now reads 0 bytes)", 0, 1},
    // Block 7 is still on the smaller disk: it failed there.
    {"ShrinkSeenAtAFailingBlockStopsAtOnce", 7, 5, EIO, 0, kSize / 2, 0, 7,
     "the disk shrank from 1073741824 to 536870912 bytes at block 8", 1},
    // Blocks 3 and 4 were past the new end of 196608 bytes.
    {"BlocksPastTheNewEndAreNotTested", 3, 5, EIO, 0, 3 * 65536, 0, 3,
     "the disk shrank from 1073741824 to 196608 bytes at block 3", 0, 0, 100, 1},
    {"ShrinkSeenBetweenGoodBlocks", 5, 0, 0, 0, kSize / 2, 0, 5,
     "the disk shrank from 1073741824 to 536870912 bytes at block 6", 0, 0, 400000},
    {"GrowthSeenBetweenGoodBlocks", 5, 0, 0, 0, 2 * kSize, 0, 5,
     "the disk grew from 1073741824 to 2147483648 bytes at block 6", 0, 0, 400000},
    {"EioRunWhoseEarlierBlockRereadsIsABadRegion", 5, 200, EIO, 0, kSize, 0, std::nullopt, "", 200},
    // The 64 blocks read after the disk went are neither failing nor tested.
    {"EioRunWhoseEarlierBlockFailsAgainIsAVanishedDisk", 5, 200, EIO, 0, kSize, EIO, 5 + 63,
     "the disk stopped answering at block 5 (EIO, and block 4, read well before, now fails with EIO)", 0, 64},
    {"ShortEioRunBetweenGoodBlocksIsFailing", 5, 3, EIO, 0, kSize, 0, std::nullopt, "", 3},
    {"EioFromTheFirstBlockHasNothingToRereadAndGoesOn", 0, 200, EIO, 0, kSize, EIO, std::nullopt, "", 200},
    {"MaxErrorsStopsAtTheNthFailingBlock", 20, 10, EIO, 3, kSize, 0, 22,
     "stopped at block 22 after 3 failing blocks (--max-errors 3)", 3},
    {"MaxErrorsOneStopsAtTheFirst", 20, 10, EIO, 1, kSize, 0, 20,
     "stopped at block 20 after 1 failing block (--max-errors 1)", 1},
    {"FewerFailuresThanTheLimitGoOn", 20, 2, EIO, 3, kSize, 0, std::nullopt, "", 2},
};

class DiskStopCases : public ::testing::TestWithParam<Case> {};

TEST_P(DiskStopCases, StopsWhereAndWhyItShould)
{
    const Case &c = GetParam();
    Disk disk;
    disk.reread_errno = c.reread_errno;
    const DiskProbe probe = probe_of(disk);
    DiskRecord rec;
    rec.blocks_total = c.good_blocks + c.failing + 10;
    rec.end_bytes = rec.blocks_total * rec.block_bytes;
    record_start(rec);
    DiskStop stop({c.max_errors}, kSize);
    std::optional<uint64_t> stopped_after;
    for (uint64_t block = 0; block < rec.blocks_total && !stopped_after; ++block) {
        const bool fails = block >= c.good_blocks && block < c.good_blocks + c.failing;
        if (block >= c.good_blocks)
            disk.size = c.size_after;
        const int err = fails ? c.err : 0;
        if (stop.take_block(rec, probe, block, c.block_us, c.block_us, err))
            stopped_after = block;
    }
    stop.flush(rec);
    EXPECT_EQ(stopped_after, c.stops_after);
    EXPECT_EQ(rec.stop_reason, c.reason);
    EXPECT_EQ(rec.class_counts[CLASS_ERROR], c.failing_recorded);
    EXPECT_EQ(record_failed_blocks(rec), c.failing_recorded);
    EXPECT_EQ(rec.blocks_not_answering, c.not_answering);
    // Every block the record holds is before the stop, in order.
    EXPECT_EQ(rec.blocks_done + c.not_answering + c.past_new_end,
              stopped_after ? *stopped_after + 1 : rec.blocks_total);
    // Only a run of failing blocks after a good one is read again, once per
    // DISK_STOP_REREAD_AFTER of them.
    for (uint64_t block : disk.reread)
        EXPECT_EQ(block, c.good_blocks - 1);
    if (c.err == EIO && c.size_after == kSize && c.max_errors == 0 && c.good_blocks != 0) {
        EXPECT_EQ(disk.reread.size(), c.reread_errno != 0 ? 1u : c.failing / DISK_STOP_REREAD_AFTER);
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, DiskStopCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A run of EIO that ends in ENODEV: the disk went when the run began.
TEST(DiskStop, ARunOfFailingBlocksEndingInAGoneErrnoIsNotAnswering)
{
    Disk disk;
    const DiskProbe probe = probe_of(disk);
    DiskRecord rec;
    rec.blocks_total = 100;
    rec.end_bytes = rec.blocks_total * rec.block_bytes;
    record_start(rec);
    DiskStop stop({}, kSize);
    for (uint64_t block = 0; block < 10; ++block)
        EXPECT_FALSE(stop.take_block(rec, probe, block, 100, 100, 0));
    EXPECT_FALSE(stop.take_block(rec, probe, 10, 100, 100, EIO));
    EXPECT_FALSE(stop.take_block(rec, probe, 11, 30000000, 30000000, EIO));
    EXPECT_TRUE(stop.take_block(rec, probe, 12, 100, 100, ENODEV));
    stop.flush(rec);
    EXPECT_EQ(rec.stop_reason, "the disk stopped answering at block 10 (EIO, then ENODEV at block 12)");
    EXPECT_EQ(rec.blocks_done, 10u);
    EXPECT_EQ(rec.blocks_not_answering, 3u);
    EXPECT_TRUE(rec.failures.empty());
    // The block that hung before the disk went still counts as the wait.
    ASSERT_TRUE(rec.longest_no_answer);
    EXPECT_EQ(rec.longest_no_answer->block, 11u);
}

// A disk the test stopped is failing, with or without failing blocks, and
// says how much of it was not tested.
// A bad region whose re-read found the disk there, and then the disk goes:
// the region's blocks stay failing, only those since the re-read do not
// answer.
TEST(DiskStop, ABadRegionBeforeTheDiskWentStaysFailing)
{
    struct Twice {
        std::vector<int> answers;  // of the re-reads, in turn
    } disk{{0, EIO}};
    DiskProbe probe;
    probe.size_now = [](void *) -> std::optional<uint64_t> { return kSize; };
    probe.reread = [](void *priv, uint64_t) {
        auto &answers = static_cast<Twice *>(priv)->answers;
        const int answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    };
    probe.priv = &disk;
    DiskRecord rec;
    rec.blocks_total = 300;
    rec.end_bytes = rec.blocks_total * rec.block_bytes;
    record_start(rec);
    DiskStop stop({}, kSize);
    std::optional<uint64_t> stopped_after;
    for (uint64_t block = 0; block < rec.blocks_total && !stopped_after; ++block)
        if (stop.take_block(rec, probe, block, 100, 100, block < 5 ? 0 : EIO))
            stopped_after = block;
    stop.flush(rec);
    EXPECT_EQ(stopped_after, 5 + 2 * DISK_STOP_REREAD_AFTER - 1);
    EXPECT_EQ(rec.stop_reason,
              "the disk stopped answering at block 69 (EIO, and block 4, read well before, now fails with EIO)");
    EXPECT_EQ(record_failed_blocks(rec), DISK_STOP_REREAD_AFTER);
    EXPECT_EQ(rec.blocks_not_answering, DISK_STOP_REREAD_AFTER);
    EXPECT_EQ(rec.blocks_done, 5 + DISK_STOP_REREAD_AFTER);
}

TEST(DiskStopVerdict, AStoppedDiskIsFailingAndSaysWhatWasNotTested)
{
    struct VerdictCase {
        uint64_t blocks_done;
        uint64_t failing_from;  // blocks from here to blocks_done failed
        uint64_t not_answering;
        const char *stop_reason;
        std::vector<std::string> reasons;
    };
    const VerdictCase cases[] = {
        {40, 30, 0, "the disk stopped answering at block 40 (ENODEV)",
         {"10 blocks could not be read.",
          "The disk stopped answering at block 40 (ENODEV); 60 of 100 blocks not tested."}},
        {30, 30, 64, "the disk stopped answering at block 30 (EIO, and block 29, read well before, now fails with EIO)",
         {"The disk stopped answering at block 30 (EIO, and block 29, read well before, now fails with EIO); 70 of "
          "100 blocks not tested (64 blocks sent after it went did not answer)."}},
        {50, 50, 0, "the disk grew from 6553600 to 7864320 bytes at block 50",
         {"The disk grew from 6553600 to 7864320 bytes at block 50; 50 of 100 blocks not tested."}},
    };
    for (const VerdictCase &c : cases) {
        SCOPED_TRACE(c.stop_reason);
        DiskRecord rec;
        rec.test = "read";
        rec.blocks_total = 100;
        record_start(rec);
        for (uint64_t block = 0; block < c.blocks_done; ++block)
            record_block(rec, block, 100, block >= c.failing_from ? EIO : 0);
        rec.stop_reason = c.stop_reason;
        rec.blocks_not_answering = c.not_answering;
        record_finish(rec, false);
        const VerdictResult v = verdict_of(rec);
        EXPECT_EQ(v.verdict, Verdict::failing);
        EXPECT_EQ(v.reasons, c.reasons);
    }
}

}  // namespace
