// SPDX-License-Identifier: GPL-2.0-or-later
// The verdict of one disk and the status of a run over several.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <cstdint>

#include "record/block_classes.h"
#include "record/verdict.h"

namespace {

// Builds disk records by hand, without running a test, and checks the verdict and the reasons that
// verdict_of draws from them. The class counts, the interrupted flag, the SMART readings and the
// self-test result are the inputs varied here. Other tests check how a block's time and errno
// choose its class, and how run_exit_status turns several verdicts into one number. Reasons are
// compared word for word, so a change of wording has to be made here too.
struct VerdictCase {
    const char *name;
    uint64_t errors, mismatches, slow;
    bool interrupted;
    Verdict expected;
};

// Errors and mismatches outrank an interruption, and an interruption outranks slow blocks. So a
// stopped test with 4 slow blocks is interrupted, not weak, while one with a single error is
// failing.
TEST(Verdict, FollowsTheWorstFinding)
{
    const VerdictCase cases[] = {
        {"clean", 0, 0, 0, false, Verdict::healthy},
        {"one_slow_block", 0, 0, 1, false, Verdict::weak},
        {"one_error", 1, 0, 0, false, Verdict::failing},
        {"error_and_slow", 3, 0, 2, false, Verdict::failing},
        {"mismatch", 0, 1, 0, false, Verdict::failing},
        {"interrupted_clean", 0, 0, 0, true, Verdict::interrupted},
        {"interrupted_slow", 0, 0, 4, true, Verdict::interrupted},
        {"interrupted_after_error", 1, 0, 0, true, Verdict::failing},
    };
    for (const VerdictCase &c : cases) {
        DiskRecord rec;
        rec.test = "read";
        rec.blocks_total = 100;
        // An interrupted case stops halfway, at 50 of 100 blocks. The class counts are set
        // directly and need not add up to the blocks done.
        rec.blocks_done = c.interrupted ? 50 : 100;
        rec.class_counts[CLASS_ERROR] = c.errors;
        rec.class_counts[CLASS_MISMATCH] = c.mismatches;
        rec.class_counts[CLASS_500MS_OR_MORE] = c.slow;
        rec.interrupted = c.interrupted;
        const VerdictResult v = verdict_of(rec);
        EXPECT_EQ(v.verdict, c.expected) << c.name;
        EXPECT_FALSE(v.reasons.empty()) << c.name;
    }
}

// The bounds of the time classes: a block of exactly a bound's time is in
// the class above it, one microsecond less in the class below.
TEST(Verdict, ABlockOfExactlyABoundIsInTheClassAboveIt)
{
    // Each bound appears as a pair: 2999 us is still under 3 ms, 3000 us already belongs to the
    // next class. The last class has no upper bound, so the largest 64-bit value falls in it.
    const struct {
        uint64_t us;
        int block_class;
    } cases[] = {
        {0, CLASS_UNDER_3MS},          {2999, CLASS_UNDER_3MS},     {3000, CLASS_UNDER_10MS},
        {9999, CLASS_UNDER_10MS},      {10000, CLASS_UNDER_50MS},   {49999, CLASS_UNDER_50MS},
        {50000, CLASS_UNDER_150MS},    {149999, CLASS_UNDER_150MS}, {150000, CLASS_UNDER_500MS},
        {499999, CLASS_UNDER_500MS},   {500000, CLASS_500MS_OR_MORE}, {UINT64_MAX, CLASS_500MS_OR_MORE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.us);
        EXPECT_EQ(block_class_of(c.us, 0), c.block_class);
        // A failed block is an error whatever time it took, 0 or the largest value.
        EXPECT_EQ(block_class_of(c.us, EIO), CLASS_ERROR);
    }
    // The limit for a slow block and the upper bound of the class below it must be one number, or
    // a block could be in the slow class without counting as slow.
    EXPECT_EQ(SLOW_BLOCK_US, block_class_upper_us[CLASS_UNDER_500MS]);
    // A block of exactly 500 ms makes the disk weak.
    DiskRecord rec;
    rec.test = "read";
    rec.blocks_total = rec.blocks_done = 1;
    rec.class_counts[block_class_of(500000, 0)] = 1;
    EXPECT_EQ(verdict_of(rec).verdict, Verdict::weak);
}

// SMART's overall assessment: the latest reading decides, with no counter
// rising.
TEST(Verdict, AHealthThatFailsDuringTheTestMakesTheDiskFailing)
{
    // In the third row there is no later reading, so the failed one from before decides. A missing
    // assessment counts neither as passed nor as failed and leaves the disk healthy.
    const struct {
        const char *name;
        std::optional<bool> before, after;  // nullopt: that reading has no assessment
        bool after_read;
        Verdict expected;
    } cases[] = {
        {"passes before, fails after", true, false, true, Verdict::failing},
        {"passes before and after", true, true, true, Verdict::healthy},
        {"fails before, no reading after", false, std::nullopt, false, Verdict::failing},
        {"no assessment", std::nullopt, std::nullopt, true, Verdict::healthy},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DiskRecord rec;
        rec.test = "read";
        rec.blocks_total = rec.blocks_done = 10;
        rec.class_counts[CLASS_UNDER_3MS] = 10;
        SmartSnapshot before;
        before.protocol = "ATA";
        before.health_passed = c.before;
        before.counters = {{"ata_5", 0}, {"ata_197", 0}};
        rec.smart.before = before;
        if (c.after_read) {
            // The later reading starts as a copy, so its counters equal the earlier ones and only
            // the assessment can change the verdict.
            SmartSnapshot after = before;
            after.health_passed = c.after;
            rec.smart.after = after;
            rec.smart.available = true;
        }
        const VerdictResult v = verdict_of(rec);
        EXPECT_EQ(v.verdict, c.expected);
        const bool said = std::find(v.reasons.begin(), v.reasons.end(),
                                    "SMART: the drive's overall health assessment is failed.") != v.reasons.end();
        // The sentence must be there when the disk is failing and absent when it is not.
        EXPECT_EQ(said, c.expected == Verdict::failing) << testing::PrintToString(v.reasons);
    }
}

// The test's name picks the verb, so write-zeros gives "written". Errors are told before slow
// blocks, and the counts 2 and 1 cover both plural and singular.
TEST(Verdict, ReasonsSayWhatWasFound)
{
    DiskRecord rec;
    rec.test = "write-zeros";
    rec.blocks_total = 10;
    rec.blocks_done = 10;
    rec.class_counts[CLASS_ERROR] = 2;
    rec.class_counts[CLASS_500MS_OR_MORE] = 1;
    const VerdictResult v = verdict_of(rec);
    // Stops here on a wrong count, since the lines below index into the list.
    ASSERT_EQ(v.reasons.size(), 2u);
    EXPECT_EQ(v.reasons[0], "2 blocks could not be written.");
    EXPECT_EQ(v.reasons[1], "1 block took 500 ms or more.");
}

// An empty lba stands for a self-test that named no sector, and the reason then has no "at LBA"
// part. last_reason is compared with the last entry only, as a slow block may add a reason before
// it.
struct SelfTestCase {
    const char *name;
    SelfTestOutcome outcome;
    std::optional<uint64_t> lba;
    bool slow_block;
    Verdict expected;
    const char *last_reason;
};

// Only the outcome "failed" changes the verdict. The unsupported self-test comes with a slow
// block, and that block alone makes the disk weak.
TEST(Verdict, ASelfTestFailureMakesTheDiskFailingAndTheRestIsOnlySaid)
{
    const SelfTestCase cases[] = {
        {"failed with LBA", SelfTestOutcome::failed, 104870168, false, Verdict::failing,
         "SMART: the drive's long self-test failed (completed: read failure) at LBA 104870168."},
        {"failed without LBA", SelfTestOutcome::failed, {}, true, Verdict::failing,
         "SMART: the drive's long self-test failed (completed: read failure)."},
        {"passed", SelfTestOutcome::passed, {}, false, Verdict::healthy,
         "Every block was read without error in under 500 ms."},
        {"aborted", SelfTestOutcome::aborted, {}, false, Verdict::healthy,
         "SMART: the drive's long self-test was aborted (completed: read failure)."},
        {"not supported", SelfTestOutcome::not_supported, {}, true, Verdict::weak,
         "SMART: the drive's long self-test could not run (completed: read failure)."},
    };
    for (const SelfTestCase &c : cases) {
        DiskRecord rec;
        rec.test = "read";
        rec.blocks_total = rec.blocks_done = 10;
        // The flag becomes a count of 0 or 1.
        rec.class_counts[CLASS_500MS_OR_MORE] = c.slow_block;
        SelfTestResult test;
        test.kind = SelfTestKind::long_test;
        test.outcome = c.outcome;
        // Every case has the same status text, even the passed one, so the verdict has to follow
        // the outcome and not these words.
        test.status = "completed: read failure";
        test.first_error_lba = c.lba;
        rec.self_test = test;
        const VerdictResult v = verdict_of(rec);
        EXPECT_EQ(v.verdict, c.expected) << c.name;
        ASSERT_FALSE(v.reasons.empty()) << c.name;
        EXPECT_EQ(v.reasons.back(), c.last_reason) << c.name;
    }
}

// not_tested says that some disk of the run was not tested, which can raise the status even when
// each verdict given is healthy.
struct StatusCase {
    std::vector<Verdict> verdicts;
    bool not_tested;
    int expected;
};

// The status numbers do not follow the rank: failing is 2, not tested 1, interrupted 4, weak 3 and
// healthy 0. Taking the largest number would therefore be wrong, as weak with failing must give 2.
// An empty list with nothing left untested gives 0.
TEST(Verdict, RunStatusRanksFailingThenNotTestedThenInterruptedThenWeak)
{
    using V = Verdict;
    const StatusCase cases[] = {
        {{}, false, 0},
        {{V::healthy, V::healthy}, false, 0},
        {{V::healthy, V::weak}, false, 3},
        {{V::weak, V::interrupted}, false, 4},
        {{V::interrupted}, true, 1},
        {{V::healthy}, true, 1},
        {{V::failing}, true, 2},
        {{V::weak, V::failing, V::interrupted}, false, 2},
    };
    for (const StatusCase &c : cases)
        EXPECT_EQ(run_exit_status(c.verdicts, c.not_tested), c.expected);
}

// The names are C strings, so they are compared by content and not by address.
TEST(Verdict, NamesAreTheReportsWords)
{
    EXPECT_STREQ(verdict_name(Verdict::healthy), "healthy");
    EXPECT_STREQ(verdict_name(Verdict::weak), "weak");
    EXPECT_STREQ(verdict_name(Verdict::failing), "failing");
    EXPECT_STREQ(verdict_name(Verdict::interrupted), "interrupted");
}

}  // namespace
