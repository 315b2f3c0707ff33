// SPDX-License-Identifier: GPL-2.0-or-later
// The record of a --verify test as a report keeps it and a resume takes it
// up: both histograms load back whole, the longest wait stays the longest
// seen over the runs, and a test that asked for the read-back is never
// healthy without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/disk_record.h"
#include "record/verdict.h"
#include "session/resume.h"
#include "writers/report_json.h"
#include "writers/report_load.h"
#include "writers/summary.h"

namespace {

// Builds disk records by hand or through the record_ calls, turns them into report text with
// report_json_text, reads that back with report_load_text, and compares what returns with what
// went in. verify_head gives a fresh record of 8 blocks of 65536 bytes, burn_in drives it through
// the write and read-back phases, and loaded makes the round trip through the text. The tests
// share no state beyond constants, so each builds its own records. The calls keep one order:
// record_start, the written blocks, record_finish, and only then the read-back's start, blocks and
// finish.
constexpr uint64_t kBlocks = 8;

// Sets what is asked for and nothing of what has happened. Tests that need another size or no
// read-back change the fields before any block is recorded.
DiskRecord verify_head()
{
    DiskRecord rec;
    rec.device.path = "/dev/sdv";
    rec.device.name = "sdv";
    rec.device.capacity_bytes = kBlocks * 65536;
    rec.test = "write-zeros";
    rec.verify = true;
    rec.blocks_total = kBlocks;
    rec.end_bytes = kBlocks * 65536;
    return rec;
}

// Every block written in `write_us[b]`, then read back in `read_us[b]`
// (none: the read-back not begun; fewer: stopped).
DiskRecord burn_in(const std::vector<uint64_t> &write_us, const std::vector<uint64_t> &read_us, bool stopped)
{
    DiskRecord rec = verify_head();
    record_start(rec);
    for (uint64_t b = 0; b < write_us.size(); ++b)
        record_block(rec, b, write_us[b], 0);
    // The stop belongs to the phase it fell in. With no read-back times it ends the writing as
    // stopped; otherwise the writing finishes normally and the stop is passed to
    // record_verify_finish. So four read times with `stopped` set mean 8 blocks written, then a
    // read-back cut off after 4.
    record_finish(rec, stopped && read_us.empty());
    if (!read_us.empty()) {
        record_verify_start(rec);
        for (uint64_t b = 0; b < read_us.size(); ++b)
            record_verified_block(rec, b, read_us[b], 0, RECORD_NO_MISMATCH);
        record_verify_finish(rec, stopped);
    }
    return rec;
}

// The verdict that comes with the report is dropped; a caller that wants one computes it anew from
// the returned record. The EXPECT does not end the test, so after a failed load the caller still
// goes on with whatever `back` holds.
DiskRecord loaded(const DiskRecord &rec)
{
    DiskRecord back;
    VerdictResult verdict;
    std::string error;
    EXPECT_TRUE(report_load_text(report_json_text(rec, verdict_of(rec)), back, verdict, &error)) << error;
    return back;
}

TEST(KeptReadBack, BothHistogramsLoadBackWithTheirCountSumAndMax)
{
    // The two lists have the same count, 8, but differ in sum (12096169 and 20070139 us) and in
    // maximum (12 s and 20 s), so histograms swapped on loading would show up there.
    const DiskRecord rec = burn_in({90, 3000, 3001, 64, 90000, 12000000, 7, 7}, {50, 51, 70000, 8, 9, 10, 11, 20000000},
                                   false);
    const DiskRecord back = loaded(rec);
    const struct {
        const char *which;
        const LatencyHistogram &kept, &read;
    } histograms[] = {{"the test's", rec.latency, back.latency}, {"the read-back's", rec.verify_latency, back.verify_latency}};
    for (const auto &h : histograms) {
        SCOPED_TRACE(h.which);
        EXPECT_EQ(h.read.count(), h.kept.count());
        EXPECT_EQ(h.read.sum_us(), h.kept.sum_us());
        EXPECT_EQ(h.read.max_us(), h.kept.max_us());
        // Percentiles are compared with those of the kept histogram, not with the raw times, so
        // the test does not depend on how finely the buckets divide them.
        for (const double q : {0.5, 0.9, 0.99})
            EXPECT_EQ(h.read.percentile(q), h.kept.percentile(q)) << q;
    }
    EXPECT_TRUE(back.verify_ran);
    EXPECT_EQ(back.verify_blocks_done, kBlocks);
}

// A case with an empty second run is one uninterrupted run. Otherwise the first run is stopped,
// sent through a report and resumed, so the expected longest wait must survive both the loading
// and the blocks recorded afterwards.
TEST(KeptReadBack, TheLongestWaitIsTheLongestSeenOverEveryRun)
{
    constexpr uint64_t S = 1000000;
    const struct {
        const char *what;
        std::vector<uint64_t> first_run, second_run;  // the first run's block times, the resumed run's
        std::optional<SlowBlock> longest;
    } cases[] = {
        {"shorter after longer", {12 * S, 11 * S}, {}, SlowBlock{0, 12 * S}},
        {"longer after shorter", {11 * S, 12 * S}, {}, SlowBlock{1, 12 * S}},
        {"none of 10 s", {NO_ANSWER_US - 1, 9 * S}, {}, std::nullopt},
        {"the kept run's is longer", {15 * S}, {11 * S}, SlowBlock{0, 15 * S}},
        {"the resumed run's is longer", {11 * S}, {15 * S}, SlowBlock{1, 15 * S}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DiskRecord rec = verify_head();
        // Only the waits of written blocks matter here, so the read-back is turned off, and
        // likewise in the resumed record below.
        rec.verify = false;
        record_start(rec);
        for (uint64_t b = 0; b < c.first_run.size(); ++b)
            record_block(rec, b, c.first_run[b], 0);
        if (!c.second_run.empty()) {
            record_finish(rec, true);
            ResumePoint point{loaded(rec), "kept.json"};
            DiskRecord again = verify_head();
            again.verify = false;
            // The kept state is taken over before record_start begins the new run. The point is
            // moved in and not used again.
            resume_record(again, std::move(point));
            record_start(again);
            for (uint64_t b = 0; b < c.second_run.size(); ++b)
                record_block(again, c.first_run.size() + b, c.second_run[b], 0);
            rec = std::move(again);
        }
        record_finish(rec, false);
        // An ASSERT, because the lines below dereference the optional and must not run when it is
        // unexpectedly empty.
        ASSERT_EQ(rec.longest_no_answer.has_value(), c.longest.has_value());
        if (c.longest) {
            EXPECT_EQ(rec.longest_no_answer->block, c.longest->block);
            EXPECT_EQ(rec.longest_no_answer->us, c.longest->us);
        }
        // And a checkpoint's wait of a block still in flight only when longer.
        record_note_wait(rec, 7, 10 * S);
        // The noted 10 s loses to the 12 s or 15 s already held, but fills an empty optional. That
        // is why it can be dereferenced here even in the case that had no long wait.
        EXPECT_EQ(rec.longest_no_answer->us, c.longest ? c.longest->us : 10 * S);
    }
}

// Only the first case, with all 8 blocks written and read back, may be healthy. The others fall
// short at different points, and the reason has to tell these apart, since their verdict is the
// same.
TEST(KeptReadBack, ATestThatAskedForTheReadBackIsNeverHealthyWithoutIt)
{
    const std::vector<uint64_t> fast(kBlocks, 100);
    const std::vector<uint64_t> half(kBlocks / 2, 100);
    const struct {
        const char *what;
        DiskRecord rec;
        Verdict verdict;
        const char *reason;  // one of the reasons
    } cases[] = {
        {"read back whole", burn_in(fast, fast, false), Verdict::healthy,
         "Every block was written without error in under 500 ms."},
        {"stopped in the zero-fill", burn_in(half, {}, true), Verdict::interrupted,
         "Not verified: the read-back (--verify) did not begin."},
        {"the read-back never begun", burn_in(fast, {}, false), Verdict::interrupted,
         "Not verified: the read-back (--verify) did not begin."},
        {"the read-back ended early by itself", burn_in(fast, half, false), Verdict::interrupted,
         "Not verified: the read-back (--verify) read back 4 of 8 blocks."},
        {"stopped in the read-back", burn_in(fast, half, true), Verdict::interrupted,
         "Stopped during the read-back after 4 of 8 blocks."},
        {"a checkpoint in the read-back", record_checkpoint_copy(burn_in(fast, half, false)), Verdict::interrupted,
         "Still running: every block written, 4 of 8 blocks read back so far."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is judged twice, as recorded and after the round trip, so a field the verdict
        // relies on but the report loses would make the second pass differ.
        for (const DiskRecord &rec : {c.rec, loaded(c.rec)}) {
            const VerdictResult v = verdict_of(rec);
            EXPECT_EQ(v.verdict, c.verdict) << verdict_name(v.verdict);
            // The expected sentence may stand anywhere among the reasons; its place is not
            // checked.
            EXPECT_NE(std::find(v.reasons.begin(), v.reasons.end(), c.reason), v.reasons.end()) << v.reasons.front();
            EXPECT_EQ(run_exit_status({v.verdict}, false), c.verdict == Verdict::healthy ? STATUS_HEALTHY : STATUS_INTERRUPTED);
        }
    }
}

TEST(KeptReadBack, AResumedSummaryGivesEachRunsBlocksTimeAndRateInEachPhase)
{
    // Killed after 600 of 1024 blocks written in 6 s; resumed, the rest
    // written in 4.24 s and every block read back in 3.76 s.
    DiskRecord rec = verify_head();
    // The fields are set directly instead of through the record_ calls, so that every time is a
    // fixed number. 1024 blocks are 67108864 bytes: over 10.24 s that is 6.55 MB/s, printed as
    // 6.6, and over 3.76 s it is 17.85 MB/s, printed as 17.8.
    rec.blocks_total = 1024;
    rec.end_bytes = 1024 * 65536;
    RecordRun first;
    first.started = {1798362000, 0};
    first.finished = {1798362006, 0};
    first.blocks = 600;
    first.seconds = first.pass_seconds = 6.0;
    // Holds finished runs only. The present run is counted on top, which gives "Runs: 2" from one
    // entry.
    rec.earlier_runs = {first};
    rec.blocks_done_before = 600;
    rec.seconds_before = rec.pass_seconds_before = 6.0;
    rec.run_started = {1798365600, 0};
    rec.run_first_block = 600;
    // Totals cover all runs, and the present run's share is the difference from the values before
    // it: 1024 - 600 = 424 blocks in 10.24 - 6.0 = 4.24 s.
    rec.blocks_done = 1024;
    rec.class_counts[CLASS_UNDER_3MS] = 1024;
    rec.pass_seconds = 10.24;
    rec.verify_ran = true;
    rec.verify_blocks_done = rec.verify_verified = 1024;
    rec.verify_seconds = 3.76;
    rec.seconds = 14.0;
    const std::string summary = summary_text(rec, verdict_of(rec));
    EXPECT_NE(summary.find("  Time:     14.00 s, 6.6 MB/s written in 10.24 s, 17.8 MB/s read back in 3.76 s\n"
                           "  Runs:     2\n"
                           "    1: 2026-12-27T09:00:00Z, 600 blocks written in 6.00 s (6.6 MB/s), none read back\n"
                           "    2: 2026-12-27T10:00:00Z, 424 blocks written in 4.24 s (6.6 MB/s), "
                           "1024 read back in 3.76 s (17.8 MB/s)\n"),
              std::string::npos)
        << summary;
}

// The random pattern's seed and the block whose data a block held come
// back as written, so that a resumed test writes and checks the same bytes;
// a report of before the patterns loads as zeros, and one whose seed is
// not its 16 digits is refused rather than checked against other data.
TEST(KeptReadBack, PatternSeedAndDataOfLoadBack)
{
    DiskRecord rec = verify_head();
    rec.pattern = "random";
    // The leading zero digits matter: the text must keep them to make up 16 digits.
    rec.pattern_seed = 0x00c0ffee12345678ULL;
    record_start(rec);
    for (uint64_t b = 0; b < kBlocks; ++b)
        record_block(rec, b, 100, 0);
    record_finish(rec, false);
    record_verify_start(rec);
    for (uint64_t b = 0; b < kBlocks; ++b)
        record_verified_block(rec, b, 100, 0, b == 2 ? 8 : RECORD_NO_MISMATCH, b == 2 ? 6 : RECORD_NO_STAMP);
    record_verify_finish(rec, false);
    const std::string text = report_json_text(rec, verdict_of(rec));
    EXPECT_NE(text.find("\"pattern_seed\":\"00c0ffee12345678\""), std::string::npos) << text;
    const DiskRecord back = loaded(rec);
    EXPECT_EQ(back.pattern, "random");
    EXPECT_EQ(back.pattern_seed, rec.pattern_seed);
    ASSERT_EQ(back.mismatches.size(), 1u);
    EXPECT_EQ(back.mismatches[0].block, 2u);
    EXPECT_EQ(back.mismatches[0].offset_bytes, 2 * 65536u + 8);
    EXPECT_EQ(back.mismatches[0].data_of_bytes, 6 * 65536u);

    const struct {
        const char *what;
        std::string from, to;
        bool loads;
    } edits[] = {
        {"before the patterns", "\"pattern\":\"random\",\"pattern_seed\":\"00c0ffee12345678\",", "", true},
        {"a seed of other digits", "00c0ffee12345678", "00C0FFEE12345678", false},
        {"a seed as a number", "\"00c0ffee12345678\"", "54210109925627512", false},
        {"no seed", "\"00c0ffee12345678\"", "null", false},
        {"another pattern", "\"random\"", "\"ones\"", false},
    };
    for (const auto &e : edits) {
        SCOPED_TRACE(e.what);
        std::string edited = text;
        const size_t at = edited.find(e.from);
        // Makes sure the edit really takes hold; if the report's wording changed, the unedited
        // text would otherwise be loaded and the case would test nothing.
        ASSERT_NE(at, std::string::npos);
        edited.replace(at, e.from.size(), e.to);
        DiskRecord loaded_rec;
        VerdictResult verdict;
        std::string error;
        EXPECT_EQ(report_load_text(edited, loaded_rec, verdict, &error), e.loads) << error;
        if (e.loads) {
            EXPECT_EQ(loaded_rec.pattern, "zeros");
        }
    }
}

}  // namespace
