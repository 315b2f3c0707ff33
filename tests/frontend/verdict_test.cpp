// SPDX-License-Identifier: GPL-2.0-or-later
// The verdict of one disk and the status of a run over several.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "record/block_classes.h"
#include "record/verdict.h"

namespace {

// The three counts go straight into the record's class counts.
struct VerdictCase {
    const char *name;
    uint64_t errors, mismatches, slow;
    bool interrupted;
    Verdict expected;
};

TEST(Verdict, FollowsTheWorstFinding)
{
    // Errors and mismatches outrank an interruption, and an interruption outranks slow blocks:
    // four slow blocks in a stopped run give interrupted, while one error in a stopped run gives
    // failing.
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
        // An interrupted run has done half of its blocks, a finished one all of them.
        rec.blocks_done = c.interrupted ? 50 : 100;
        // The classes filled here add up to less than blocks_done, and to zero in the clean case;
        // the verdict has to come out right without the sum matching.
        rec.class_counts[CLASS_ERROR] = c.errors;
        rec.class_counts[CLASS_MISMATCH] = c.mismatches;
        rec.class_counts[CLASS_500MS_OR_MORE] = c.slow;
        rec.interrupted = c.interrupted;
        const VerdictResult v = verdict_of(rec);
        EXPECT_EQ(v.verdict, c.expected) << c.name;
        // Even a healthy disk gets at least one reason, so a report has a sentence to give for any
        // of these verdicts.
        EXPECT_FALSE(v.reasons.empty()) << c.name;
    }
}

// The bounds of the time classes: a block of exactly a bound's time is in
// the class above it, one microsecond less in the class below.
TEST(Verdict, ABlockOfExactlyABoundIsInTheClassAboveIt)
{
    // The times come in pairs around each bound, such as 2999 and 3000. The largest 64-bit value
    // has to land in the last class.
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
        // An errno outweighs the time: with EIO even a block of 0 microseconds counts as an error.
        EXPECT_EQ(block_class_of(c.us, EIO), CLASS_ERROR);
    }
    // Ties the threshold for a slow block to the bound of the class table, so that changing one
    // without the other fails here.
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
    const struct {
        const char *name;
        // Three states each: passed, failed, or no assessment in the reading.
        std::optional<bool> before, after;  // nullopt: that reading has no assessment
        // False leaves the record without a second snapshot, which differs from a second snapshot
        // that holds no assessment. The value of after is then unused.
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
        // All ten blocks are fast, so the surface gives no ground for failing and the SMART
        // assessment alone decides.
        rec.class_counts[CLASS_UNDER_3MS] = 10;
        SmartSnapshot before;
        before.protocol = "ATA";
        before.health_passed = c.before;
        before.counters = {{"ata_5", 0}, {"ata_197", 0}};
        rec.smart.before = before;
        if (c.after_read) {
            // A copy, so the counters stay at 0 in both snapshots and no rise in them can account
            // for a failing verdict.
            SmartSnapshot after = before;
            after.health_passed = c.after;
            rec.smart.after = after;
            rec.smart.available = true;
        }
        const VerdictResult v = verdict_of(rec);
        EXPECT_EQ(v.verdict, c.expected);
        // The sentence has to appear word for word when the verdict is failing and be absent
        // otherwise, so a health that passed is not reported as failed.
        const bool said = std::find(v.reasons.begin(), v.reasons.end(),
                                    "SMART: the drive's overall health assessment is failed.") != v.reasons.end();
        EXPECT_EQ(said, c.expected == Verdict::failing) << testing::PrintToString(v.reasons);
    }
}

TEST(Verdict, ReasonsSayWhatWasFound)
{
    DiskRecord rec;
    rec.test = "write-zeros";
    rec.blocks_total = 10;
    rec.blocks_done = 10;
    rec.class_counts[CLASS_ERROR] = 2;
    rec.class_counts[CLASS_500MS_OR_MORE] = 1;
    const VerdictResult v = verdict_of(rec);
    // Asserted first because the next two lines index the reasons. It also shows that no further
    // reason is added to these two.
    ASSERT_EQ(v.reasons.size(), 2u);
    // "written" goes with the write-zeros test; a read test has other wording. The errors come
    // before the slow blocks.
    EXPECT_EQ(v.reasons[0], "2 blocks could not be written.");
    // The count of 1 takes the singular, the 2 above the plural.
    EXPECT_EQ(v.reasons[1], "1 block took 500 ms or more.");
}

struct SelfTestCase {
    const char *name;
    SelfTestOutcome outcome;
    // Empty when the drive named no address; the reason then ends without "at LBA".
    std::optional<uint64_t> lba;
    bool slow_block;
    bool interrupted;
    Verdict expected;
    // Compared with the tail of the verdict's reasons only, so whatever the surface puts in front
    // of them is left unchecked.
    std::vector<std::string> self_test_reasons;  // the last reasons
    // Separate from the verdict: a self-test aborted over a clean surface leaves the disk healthy
    // and still sets this.
    bool not_run;  // the run's status says the disk was not tested as asked
};

// A self-test that was asked for and did not run to its end (refused,
// aborted by the drive) is said and makes the run's status "not tested";
// one vardo aborted on a signal is the stop's.
TEST(Verdict, ASelfTestFailureMakesTheDiskFailingAndOneThatDidNotRunIsNotTestedAsAsked)
{
    const std::string not_run = "The self-test asked for did not run to its end: the disk was not tested as asked.";
    // A passed self-test adds no sentence after the surface's own. An abort in an interrupted run
    // is reported, but without the not_run sentence and without setting the flag.
    const SelfTestCase cases[] = {
        {"failed with LBA", SelfTestOutcome::failed, 104870168, false, false, Verdict::failing,
         {"SMART: the drive's long self-test failed (completed: read failure) at LBA 104870168."}, false},
        {"failed without LBA", SelfTestOutcome::failed, {}, true, false, Verdict::failing,
         {"SMART: the drive's long self-test failed (completed: read failure)."}, false},
        {"passed", SelfTestOutcome::passed, {}, false, false, Verdict::healthy,
         {"Every block was read without error in under 500 ms."}, false},
        {"aborted", SelfTestOutcome::aborted, {}, false, false, Verdict::healthy,
         {"SMART: the drive's long self-test was aborted (completed: read failure).", not_run}, true},
        {"aborted by a stop", SelfTestOutcome::aborted, {}, false, true, Verdict::interrupted,
         {"SMART: the drive's long self-test was aborted (completed: read failure)."}, false},
        {"not supported", SelfTestOutcome::not_supported, {}, true, false, Verdict::weak,
         {"SMART: the drive's long self-test could not run (completed: read failure).", not_run}, true},
        {"not supported, healthy surface", SelfTestOutcome::not_supported, {}, false, false, Verdict::healthy,
         {"SMART: the drive's long self-test could not run (completed: read failure).", not_run}, true},
    };
    for (const SelfTestCase &c : cases) {
        DiskRecord rec;
        rec.test = "read";
        rec.blocks_total = 10;
        // The interrupted case stops before its first block, so neither the surface nor an error
        // gives a finding.
        rec.blocks_done = c.interrupted ? 0 : 10;
        rec.interrupted = c.interrupted;
        // The flag converts to a count of 0 or 1.
        rec.class_counts[CLASS_500MS_OR_MORE] = c.slow_block;
        SelfTestResult test;
        test.kind = SelfTestKind::long_test;
        test.outcome = c.outcome;
        // The same text serves all outcomes, even passed and aborted: the outcome decides the
        // verdict, and the status is only quoted in parentheses.
        test.status = "completed: read failure";
        test.first_error_lba = c.lba;
        rec.self_test = test;
        const VerdictResult v = verdict_of(rec);
        EXPECT_EQ(v.verdict, c.expected) << c.name;
        // Has to stop the test on failure, because the next check steps back that many places from
        // end() and would leave a shorter vector.
        ASSERT_GE(v.reasons.size(), c.self_test_reasons.size()) << c.name;
        EXPECT_EQ(std::vector<std::string>(v.reasons.end() - c.self_test_reasons.size(), v.reasons.end()),
                  c.self_test_reasons)
            << c.name;
        EXPECT_EQ(v.self_test_not_run, c.not_run) << c.name;
    }
}

// A block as long as the cut-off or longer did not answer: the disk is
// failing, with the block's time and LBA, in either pass.
TEST(Verdict, ABlockPastTheCutOffFailsTheDisk)
{
    struct CutOffCase {
        const char *name;
        // Zero means no cut-off: a block of 420 s then makes the disk merely weak, as any block of
        // 500 ms or more does.
        uint64_t cut_off_us;
        // Picks the limit the reason names: --slow-fails when true, the kernel's command timeout
        // when false.
        bool given;
        uint64_t pass_us;       // block 300's time in the pass
        uint64_t read_back_us;  // block 301's in the read-back; 0: none
        Verdict expected;
        const char *reason;  // the one about the cut-off; null: none
    };
    // The limit itself already fails: 30000000 us is failing, 29999999 us is weak. Addresses
    // follow from 128 LBAs a block, so block 300 is at 38400 and block 301 at 38528. The
    // read-back's 3725 s are shown as 1 h 2 min, the 5 s left over dropped.
    const CutOffCase cases[] = {
        {"seven minutes", 30000000, false, 420000000, 0, Verdict::failing,
         "A block did not answer for 7 min 0 s at LBA 38400: longer than the kernel's command timeout for the "
         "disk (30 s)."},
        {"exactly the timeout", 30000000, false, 30000000, 0, Verdict::failing,
         "A block did not answer for 30 s at LBA 38400: longer than the kernel's command timeout for the disk "
         "(30 s)."},
        {"just under", 30000000, false, 29999999, 0, Verdict::weak, nullptr},
        {"slow-fails", 7000000, true, 8200000, 0, Verdict::failing,
         "A block did not answer for 8.2 s at LBA 38400: longer than --slow-fails 7 s."},
        {"in the read-back", 30000000, false, 1000, 3725000000, Verdict::failing,
         "A block did not answer for 1 h 2 min at LBA 38528: longer than the kernel's command timeout for the "
         "disk (30 s)."},
        {"no cut-off", 0, false, 420000000, 0, Verdict::weak, nullptr},
    };
    for (const CutOffCase &c : cases) {
        SCOPED_TRACE(c.name);
        DiskRecord rec;
        // A read-back follows a pass that wrote, so that case runs as a write test.
        rec.test = c.read_back_us != 0 ? "write-zeros" : "read";
        rec.blocks_total = 400;
        // Uses the record's own block size, so that the range is exactly the 400 blocks recorded
        // below.
        rec.end_bytes = 400 * rec.block_bytes;
        // The cut-off is in place before record_start and the first block, as the record is filled
        // block by block.
        rec.no_answer_fails_us = c.cut_off_us;
        rec.no_answer_limit_given = c.given;
        record_start(rec);
        for (uint64_t b = 0; b < 400; ++b)
            record_block(rec, b, b == 300 ? c.pass_us : 100, 0);
        record_finish(rec, false);
        // The read-back is a second pass over the same blocks, begun after the first has finished.
        // It reports no error and no mismatch, and the first pass took only 1 ms at block 300, so
        // block 301's time is the sole cause of failing.
        if (c.read_back_us != 0) {
            rec.verify = true;
            record_verify_start(rec);
            for (uint64_t b = 0; b < 400; ++b)
                record_verified_block(rec, b, b == 301 ? c.read_back_us : 100, 0, RECORD_NO_MISMATCH);
            record_verify_finish(rec, false);
        }
        const VerdictResult v = verdict_of(rec);
        EXPECT_EQ(v.verdict, c.expected);
        // Found by its opening words, so its place among the other reasons does not matter.
        const auto said = std::find_if(v.reasons.begin(), v.reasons.end(), [](const std::string &r) {
            return r.rfind("A block did not answer", 0) == 0;
        });
        // Without an expected reason none may be present. Otherwise a missing one compares as an
        // empty string, which fails the check without dereferencing end().
        if (c.reason == nullptr)
            EXPECT_EQ(said, v.reasons.end());
        else
            EXPECT_EQ(said != v.reasons.end() ? *said : "", c.reason);
    }
}

struct StatusCase {
    std::vector<Verdict> verdicts;
    // True when some disk was not tested as asked, whatever the verdicts say.
    bool not_tested;
    int expected;
};

TEST(Verdict, RunStatusRanksFailingThenNotTestedThenInterruptedThenWeak)
{
    using V = Verdict;
    // The codes do not rise with rank: failing 2 comes first, then not tested 1, interrupted 4,
    // weak 3 and healthy 0. Taking the largest number would be wrong: weak, failing and
    // interrupted together give 2, not 4. A run with no verdicts gives 0.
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

TEST(Verdict, NamesAreTheReportsWords)
{
    // Compared by content, not by pointer; a renamed verdict fails here.
    EXPECT_STREQ(verdict_name(Verdict::healthy), "healthy");
    EXPECT_STREQ(verdict_name(Verdict::weak), "weak");
    EXPECT_STREQ(verdict_name(Verdict::failing), "failing");
    EXPECT_STREQ(verdict_name(Verdict::interrupted), "interrupted");
}

}  // namespace
