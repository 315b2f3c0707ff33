// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/verdict.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Judges one disk's record, writes the sentences that explain the judgement, and reduces the
// verdicts of a run to one exit status. The helpers for SMART counters, silent blocks and the
// self-test each append their sentences to a list and return what they found. verdict_of writes
// the block counts and stops first, then calls these helpers, and picks the verdict only once all
// findings are in. The record is only read, so it may also describe a test that is still running.
std::string blocks_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

// The drive's own findings: counters that grew during the test and a failed
// overall health make it failing; reallocated or pending sectors that stayed
// as they were make it weak.
struct SmartFindings {
    // Both flags can be set by one record; verdict_of looks at failing first, so weak then changes
    // nothing.
    bool failing = false;
    bool weak = false;
};

SmartFindings smart_findings(const SmartRecord &smart, std::vector<std::string> &reasons)
{
    SmartFindings found;
    for (const auto &[key, values] : smart_rose(smart)) {
        const std::string rise = smart_counter_title(key) + " rose from " + std::to_string(values.first) +
                                 " to " + std::to_string(values.second) + " during the test.";
        // The link's counter, not the medium's: a cable or a port to check.
        if (smart_interface_counter(key)) {
            reasons.push_back("SMART: interface errors rose (check the cable or the port): " + rise);
            found.weak = true;
        } else {
            reasons.push_back("SMART: " + rise);
            found.failing = true;
        }
    }
    // Without a later reading the earlier one still decides about the overall health and the
    // sectors that were already bad.
    const std::optional<SmartSnapshot> &latest = smart.after ? smart.after : smart.before;
    if (!latest)
        return found;
    // health_passed is optional: an unknown assessment is not equal to false, so only a stated
    // failure counts.
    if (latest->health_passed == false) {
        reasons.push_back("SMART: the drive's overall health assessment is failed.");
        found.failing = true;
    }
    // A counter that rose has had its sentence and made the disk failing above, so it is passed
    // over here. A pending count of 8 before and after makes the disk weak; 8 before and 9 after
    // makes it failing, with one sentence instead of two.
    const auto rose = smart_rose(smart);
    for (const char *key : {"ata_5", "ata_197"}) {
        auto it = latest->counters.find(key);
        if (it == latest->counters.end() || it->second == 0 || rose.count(key) != 0)
            continue;
        reasons.push_back("SMART: " + std::to_string(it->second) + " " + smart_counter_title(key) + ".");
        found.weak = true;
    }
    return found;
}

// "7 min 0 s", "31.2 s", "2 h 5 min"
std::string duration_text(uint64_t us)
{
    // Whole seconds, cut off and not rounded, choose the form. Under a minute a fraction is shown
    // to a tenth, so 31200000 gives "31.2 s" and 31000000 gives "31 s". From a minute on the
    // fraction is dropped: 125900000 gives "2 min 5 s".
    const uint64_t s = us / 1000000;
    char text[48];
    if (s < 60 && us % 1000000 == 0)
        std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(s));
    else if (s < 60)
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(us) / 1e6);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%llu min %llu s", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    else
        std::snprintf(text, sizeof text, "%llu h %llu min", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60));
    return text;
}

// The longest block of either pass, or none before the first block.
std::optional<SlowBlock> longest_block(const DiskRecord &rec)
{
    // Each later candidate must be strictly longer to replace the one held, so on a tie the
    // read-back's block stays and its LBA is the one reported.
    std::optional<SlowBlock> longest = rec.verify_slowest;
    for (const SlowBlock &slow : rec.slowest)
        if (!longest || slow.us > longest->us)
            longest = slow;
    // Kept in a field of its own, so it has to be compared as well: the lists above alone could
    // miss the longest wait.
    if (rec.longest_no_answer && (!longest || rec.longest_no_answer->us > longest->us))
        longest = rec.longest_no_answer;
    return longest;
}

// A block that took longer than the disk's cut-off did not answer: the
// kernel gives up on a command after the disk's own timeout, a RAID
// controller drops a drive after its --slow-fails seconds.
bool no_answer_failed(const DiskRecord &rec, std::vector<std::string> &reasons)
{
    // A cut-off of 0 turns this check off, and a record without a timed block cannot fail it. One
    // sentence covers the disk, naming the longest block even when several passed the cut-off.
    const std::optional<SlowBlock> longest = longest_block(rec);
    if (rec.no_answer_fails_us == 0 || !longest || longest->us < rec.no_answer_fails_us)
        return false;
    const std::string limit = duration_text(rec.no_answer_fails_us);
    reasons.push_back("A block did not answer for " + duration_text(longest->us) + " at LBA " +
                      std::to_string(record_block_lba(rec, longest->block)) + ": longer than " +
                      (rec.no_answer_limit_given ? "--slow-fails " + limit
                                                 : "the kernel's command timeout for the disk (" + limit + ")") +
                      ".");
    return true;
}

// The drive's self-test: a failure it found makes the disk failing; one that
// did not run or was cut short is said, and judges nothing.
bool self_test_failed(const std::optional<SelfTestResult> &test, std::vector<std::string> &reasons)
{
    // A passed self-test adds no sentence, and neither does one that was not asked for or not
    // reached.
    if (!test || test->outcome == SelfTestOutcome::passed || test->outcome == SelfTestOutcome::not_run)
        return false;
    const std::string name = std::string("SMART: the drive's ") + selftest_kind_name(test->kind) + " self-test";
    const std::string why = test->status.empty() ? "" : " (" + test->status + ")";
    switch (test->outcome) {
    case SelfTestOutcome::failed: {
        std::string at;
        if (test->first_error_lba)
            at = " at LBA " + std::to_string(*test->first_error_lba);
        reasons.push_back(name + " failed" + why + at + ".");
        return true;
    }
    case SelfTestOutcome::aborted:
        reasons.push_back(name + " was aborted" + why + ".");
        return false;
    default:
        reasons.push_back(name + " could not run" + why + ".");
        return false;
    }
}

}  // namespace

const char *verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::healthy:
        return "healthy";
    case Verdict::weak:
        return "weak";
    case Verdict::failing:
        return "failing";
    case Verdict::interrupted:
        return "interrupted";
    }
    return "?";
}

// The verdict goes by the gravest finding. A run stopped early with one failed block is failing,
// not interrupted; the same stop with only slow blocks is interrupted, not weak, because the
// untested rest could still hold worse. A test still running is judged the same way, so it can
// already be failing.
VerdictResult verdict_of(const DiskRecord &rec)
{
    VerdictResult result;
    const uint64_t failed = rec.class_counts[CLASS_ERROR];
    const uint64_t mismatched = rec.class_counts[CLASS_MISMATCH];
    // Zero without a wrap, so that the mismatch arithmetic below needs no case of its own.
    const uint64_t fake = rec.wrap ? rec.wrap->fake_blocks : 0;
    const uint64_t slow = rec.class_counts[CLASS_500MS_OR_MORE];
    // The counts are unsigned: the cap keeps the subtraction below from wrapping around if the two
    // sources disagree. With 5 failed blocks, 2 of them in the read-back, the reasons name 3 that
    // could not be written and 2 that could not be read back.
    const uint64_t failed_read_back = std::min(failed, record_failed_blocks_in(rec, true));
    const uint64_t failed_in_pass = failed - failed_read_back;
    if (failed_in_pass != 0)
        result.reasons.push_back(blocks_text(failed_in_pass) + " could not be " +
                                 (rec.test == "read" ? "read." : "written."));
    if (failed_read_back != 0)
        result.reasons.push_back(blocks_text(failed_read_back) + " could not be read back.");
    if (rec.wrap)
        result.reasons.push_back(
            "capacity wraps: data written at offset " +
            std::to_string(record_block_offset(rec, rec.wrap->written_block)) + " appears at offset " +
            std::to_string(record_block_offset(rec, rec.wrap->appears_block)) + "; the " + blocks_text(fake) +
            " from offset " + std::to_string(record_block_offset(rec, rec.wrap->fake_first_block)) +
            " on hold no data of their own.");
    // The blocks the wrap sentence explains are taken out: 100 mismatches with 96 fake blocks
    // leave 4 to report. Comparing before subtracting keeps the unsigned difference from wrapping
    // around.
    if (mismatched > fake)
        result.reasons.push_back(blocks_text(mismatched - fake) + " read back other data than was written.");
    // The first mismatch whose data was found to belong to another offset; it serves as the
    // example in the sentence. Counting can start from it, as no earlier entry qualifies.
    const auto data_of = std::find_if(rec.mismatches.begin(), rec.mismatches.end(),
                                      [](const Mismatch &m) { return m.data_of_bytes != RECORD_NO_DATA_OF; });
    if (data_of != rec.mismatches.end())
        result.reasons.push_back(
            std::to_string(std::count_if(data_of, rec.mismatches.end(),
                                         [](const Mismatch &m) { return m.data_of_bytes != RECORD_NO_DATA_OF; })) +
            " of them hold another block's data: the first, at offset " +
            std::to_string(record_block_offset(rec, data_of->block)) + ", holds that of offset " +
            std::to_string(data_of->data_of_bytes) + " (writes land elsewhere, or reads are answered from elsewhere).");
    if (slow != 0)
        result.reasons.push_back(blocks_text(slow) + " took 500 ms or more.");
    if (!rec.stop_reason.empty()) {
        std::string sentence = rec.stop_reason;
        // Index 0 exists because the reason is not empty here. The cast to unsigned char is needed
        // because toupper is undefined for negative values, which a plain char may hold.
        sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
        const std::string not_answering =
            rec.blocks_not_answering == 0
                ? ""
                : " (" + blocks_text(rec.blocks_not_answering) + " sent after it went did not answer)";
        result.reasons.push_back(sentence + "; " + std::to_string(rec.blocks_total - rec.blocks_done) +
                                 " of " + blocks_text(rec.blocks_total) + " not tested" + not_answering + ".");
    }
    // Once the read-back has begun, the count of written blocks no longer tells the progress, so
    // verify_blocks_done is given instead.
    if (rec.running && rec.verify_ran)
        result.reasons.push_back("Still running: every block written, " + std::to_string(rec.verify_blocks_done) +
                                 " of " + blocks_text(rec.blocks_total) + " read back so far.");
    else if (rec.running)
        result.reasons.push_back("Still running: " + std::to_string(rec.blocks_done) + " of " +
                                 blocks_text(rec.blocks_total) + " done so far.");
    // A stop outside the read-back falls to the other branch, which counts the blocks of the first
    // pass.
    if (rec.interrupted && rec.verify_ran && rec.verify_interrupted)
        result.reasons.push_back("Stopped during the read-back after " + std::to_string(rec.verify_blocks_done) +
                                 " of " + blocks_text(rec.blocks_total) + ".");
    else if (rec.interrupted)
        result.reasons.push_back("Stopped after " + std::to_string(rec.blocks_done) + " of " +
                                 blocks_text(rec.blocks_total) + ".");
    // The wait is rounded to the nearest second: 12600000 us is given as 13 s.
    if (const std::optional<InFlightBlock> &left = rec.left_in_flight)
        result.reasons.push_back(
            (left->flush ? "The cache flush after block " + std::to_string(left->block)
                         : "Block " + std::to_string(left->block) + " (LBA " +
                               std::to_string(record_block_lba(rec, left->block)) + ")") +
            " had not answered after " + std::to_string((left->us + 500000) / 1000000) +
            " s when the stop stopped waiting for it; it was left in flight.");

    // A test that asked for the read-back is not done without it, however
    // its zero-fill went.
    const bool unverified = rec.verify && !rec.running && !record_verify_complete(rec);
    // A read-back that never began is named even after an interruption. One that began and was
    // interrupted is left out below, since the stop has its own sentence already.
    if (unverified && !rec.verify_ran)
        result.reasons.push_back("Not verified: the read-back (--verify) did not begin.");
    else if (unverified && !rec.interrupted)
        result.reasons.push_back("Not verified: the read-back (--verify) read back " +
                                 std::to_string(rec.verify_blocks_done) + " of " + blocks_text(rec.blocks_total) +
                                 ".");

    const bool no_answer = no_answer_failed(rec, result.reasons);
    const SmartFindings smart = smart_findings(rec.smart, result.reasons);
    // Held apart from the other reasons until the end, so that a self-test that was aborted or
    // could not run does not suppress the sentence about error-free blocks.
    std::vector<std::string> self_test_reasons;
    const bool self_test = self_test_failed(rec.self_test, self_test_reasons);
    // Aborted by vardo on a signal: the stop is what the run says.
    result.self_test_not_run = rec.self_test && !rec.interrupted &&
                               (rec.self_test->outcome == SelfTestOutcome::not_supported ||
                                rec.self_test->outcome == SelfTestOutcome::aborted);
    // The flag leaves the verdict alone: a disk without other findings stays healthy, with this
    // sentence added to its reasons.
    if (result.self_test_not_run)
        self_test_reasons.push_back("The self-test asked for did not run to its end: the disk was not tested as "
                                    "asked.");

    // A disk the test had to stop (it vanished, its size changed, too many
    // failing blocks) is failing even with no failing block recorded.
    if (failed != 0 || mismatched != 0 || rec.wrap || smart.failing || self_test || no_answer ||
        !rec.stop_reason.empty())
        result.verdict = Verdict::failing;
    else if (rec.interrupted || rec.running || unverified)
        result.verdict = Verdict::interrupted;
    else if (slow != 0 || smart.weak)
        result.verdict = Verdict::weak;
    else
        result.verdict = Verdict::healthy;
    // Empty means that neither the blocks, the stops nor the SMART counters had anything to say.
    // The disk may still be failing by its self-test, whose sentence then follows this one.
    if (result.reasons.empty())
        result.reasons.push_back("Every block was " +
                                 std::string(rec.test == "read" ? "read" : "written") +
                                 " without error in under 500 ms.");
    result.reasons.insert(result.reasons.end(), self_test_reasons.begin(), self_test_reasons.end());
    return result;
}

// The first match wins, so one failing disk outweighs all others, and a disk that was not tested
// outweighs an interrupted or weak one. A healthy and a weak disk give STATUS_WEAK; with
// any_not_tested set they give STATUS_NOT_TESTED. An empty list without that flag gives
// STATUS_HEALTHY.
int run_exit_status(const std::vector<Verdict> &verdicts, bool any_not_tested)
{
    auto any = [&](Verdict v) { return std::find(verdicts.begin(), verdicts.end(), v) != verdicts.end(); };
    if (any(Verdict::failing))
        return STATUS_FAILING;
    if (any_not_tested)
        return STATUS_NOT_TESTED;
    if (any(Verdict::interrupted))
        return STATUS_INTERRUPTED;
    if (any(Verdict::weak))
        return STATUS_WEAK;
    return STATUS_HEALTHY;
}
