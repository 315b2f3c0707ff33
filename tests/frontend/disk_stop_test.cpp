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
    uint64_t size_after_first_failure;  // what the disk then says its size is
    int reread_errno;
    // Expected: the block after which the test stops (none: it goes on to
    // the end), and the reason.
    std::optional<uint64_t> stops_after;
    std::string reason;
};

const Case kCases[] = {
    {"GoneErrnoStopsAtOnce", 10, 5, ENODEV, 0, kSize, 0, 10,
     "the disk stopped answering at block 10 (ENODEV)"},
    {"NoDeviceOrAddressStopsAtOnce", 4, 5, ENXIO, 0, kSize, 0, 4,
     "the disk stopped answering at block 4 (ENXIO)"},
    {"NoMediumStopsAtOnce", 3, 5, ENOMEDIUM, 0, kSize, 0, 3,
     "the disk stopped answering at block 3 (ENOMEDIUM)"},
    {"SizeZeroStopsAtOnce", 7, 5, EIO, 0, 0, 0, 7,
     "the disk stopped answering at block 7 (its size now reads 0 bytes)"},
    {"SizeChangedStopsAtOnce", 7, 5, EIO, 0, kSize / 2, 0, 7,
     "the disk stopped answering at block 7 (its size now reads 536870912 bytes)"},
    {"EioRunWhoseEarlierBlockRereadsIsABadRegion", 5, 200, EIO, 0, kSize, 0, std::nullopt, ""},
    {"EioRunWhoseEarlierBlockFailsAgainIsAVanishedDisk", 5, 200, EIO, 0, kSize, EIO, 5 + 63,
     "the disk stopped answering at block 5 (EIO, and block 4, read well before, now fails with EIO)"},
    {"EioFromTheFirstBlockHasNothingToRereadAndGoesOn", 0, 200, EIO, 0, kSize, EIO, std::nullopt, ""},
    {"MaxErrorsStopsAtTheNthFailingBlock", 20, 10, EIO, 3, kSize, 0, 22,
     "stopped at block 22 after 3 failing blocks (--max-errors 3)"},
    {"MaxErrorsOneStopsAtTheFirst", 20, 10, EIO, 1, kSize, 0, 20,
     "stopped at block 20 after 1 failing block (--max-errors 1)"},
    {"FewerFailuresThanTheLimitGoOn", 20, 2, EIO, 3, kSize, 0, std::nullopt, ""},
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
    record_start(rec);
    DiskStop stop({c.max_errors}, kSize);
    std::optional<uint64_t> stopped_after;
    for (uint64_t block = 0; block < rec.blocks_total && !stopped_after; ++block) {
        const bool fails = block >= c.good_blocks && block < c.good_blocks + c.failing;
        if (fails)
            disk.size = c.size_after_first_failure;
        const int err = fails ? c.err : 0;
        record_block(rec, block, 100, err);
        if (stop.after_block(rec, probe, block, err))
            stopped_after = block;
    }
    EXPECT_EQ(stopped_after, c.stops_after);
    EXPECT_EQ(rec.stop_reason, c.reason);
    // Only a run of failing blocks after a good one is read again, once per
    // DISK_STOP_REREAD_AFTER of them.
    for (uint64_t block : disk.reread)
        EXPECT_EQ(block, c.good_blocks - 1);
    if (c.err == EIO && c.size_after_first_failure == kSize && c.max_errors == 0 && c.good_blocks != 0) {
        EXPECT_EQ(disk.reread.size(), c.reread_errno != 0 ? 1u : c.failing / DISK_STOP_REREAD_AFTER);
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, DiskStopCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DiskStopVerdict, AStoppedDiskIsFailingAndSaysWhatWasNotTested)
{
    DiskRecord rec;
    rec.test = "read";
    rec.blocks_total = 100;
    record_start(rec);
    for (uint64_t block = 0; block < 40; ++block)
        record_block(rec, block, 100, block >= 30 ? EIO : 0);
    rec.stop_reason = "the disk stopped answering at block 30 (ENODEV)";
    record_finish(rec, false);
    const VerdictResult v = verdict_of(rec);
    EXPECT_EQ(v.verdict, Verdict::failing);
    const std::vector<std::string> expected = {
        "10 blocks could not be read.",
        "The disk stopped answering at block 30 (ENODEV); 60 of 100 blocks not tested."};
    EXPECT_EQ(v.reasons, expected);
}

}  // namespace
