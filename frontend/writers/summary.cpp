// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/summary.h"

#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/terminal_text.h"
#include "base/errno_text.h"
#include "record/write_pattern.h"

namespace {

// Builds the end-of-run text of one disk by joining sections, where a section helper reads the
// finished record and gives back complete lines, or an empty string when it has nothing to say.
// summary_text fixes their order, from the heading through times, classes and failures to the
// verdict, and changes nothing in the record. Totals come from the record's counters while the
// lists of failing and changed blocks stop at a limit, so those lists close with the number left
// out. Numbers are formatted by format and ull, and block positions by block_place.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *text = nullptr;
    // vasprintf allocates the buffer at the size needed, so no line is cut. After a failure the
    // pointer is not defined, which is why that path returns without freeing it.
    const int n = vasprintf(&text, fmt, args);
    va_end(args);
    if (n < 0)
        return "";
    std::string result(text, static_cast<size_t>(n));
    std::free(text);
    return result;
}

// %llu needs exactly unsigned long long, while uint64_t is unsigned long on some platforms; the
// format attribute above would have the compiler warn there.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Cuts blanks and tabs at the end only. A model of nothing but blanks becomes empty, and the
// heading then has no parentheses.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

std::string heading(const DiskRecord &rec)
{
    std::string line = terminal_safe(rec.device.path);
    const std::string model = trimmed(rec.device.model);
    if (!model.empty())
        line += " (" + terminal_safe(model) + ")";
    return line + ", " + rec.test + " test\n";
}

// Serial and WWN where sysfs or the drive gave them.
std::string identity_line(const DiskRecord &rec)
{
    std::string line;
    if (rec.device.serial)
        line += "serial " + terminal_safe(*rec.device.serial);
    // The inner parentheses make the right side a std::string first; two plain string literals
    // could not be joined with +.
    if (rec.device.wwn)
        line += (line.empty() ? "" : ", ") + ("WWN " + terminal_safe(*rec.device.wwn));
    return line.empty() ? "" : "  Disk:     " + line + "\n";
}

// "2027-01-03 10:12 UTC"
std::string minute_text(const timespec &t)
{
    tm utc{};
    gmtime_r(&t.tv_sec, &utc);
    // The text takes 20 characters and its end mark for a four-digit year, well within the buffer.
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
    return text;
}

// What came from the kept report of a resumed test, and what this run did.
std::string resumed_line(const DiskRecord &rec)
{
    if (rec.resumed_from.empty())
        return "";
    // The earlier runs may be unknown even though the test was resumed, so zero needs its own
    // wording and front() is reached only when there is one. Three runs read as "3 runs from" the
    // start of the first.
    const size_t runs = rec.earlier_runs.size();
    const std::string when = runs == 0   ? std::string("of an earlier run")
                             : runs == 1 ? "run of " + minute_text(rec.earlier_runs.front().started)
                                         : std::to_string(runs) + " runs from " +
                                               minute_text(rec.earlier_runs.front().started);
    // blocks_done includes the blocks of the earlier runs: with 1000 done and 400 before, 600 were
    // tested now. The min keeps the unsigned difference at 0 should the earlier count be the
    // larger.
    return format("  Resumed:  %llu blocks from %s (%s), %llu tested now\n", ull(rec.blocks_done_before),
                  terminal_safe(rec.resumed_from).c_str(), when.c_str(),
                  ull(rec.blocks_done - std::min(rec.blocks_done, rec.blocks_done_before)));
}

std::string error_text(int err)
{
    // strerrorname_np gives null for a number it does not know, and the number itself is then
    // shown. The temporary string behind c_str() lives until format has returned.
    const char *name = strerrorname_np(err);
    return format("%s %s", name != nullptr ? name : std::to_string(err).c_str(),
                  errno_text(err).c_str());
}

std::string block_place(const DiskRecord &rec, uint64_t block)
{
    return format("block %llu, offset %llu, LBA %llu", ull(block),
                  ull(record_block_offset(rec, block)), ull(record_block_lba(rec, block)));
}

std::string class_counts(const DiskRecord &rec)
{
    std::string line = "  Classes:  ";
    for (int c = 0; c < BLOCK_CLASSES; ++c) {
        // Only a verify pass can mismatch; a zero there would only puzzle.
        if (c == CLASS_MISMATCH && rec.class_counts[c] == 0)
            continue;
        if (c != 0)
            line += ", ";
        line += format("%s %llu", block_class_label(c), ull(rec.class_counts[c]));
    }
    return line + "\n";
}

// ", sectors 1153-1154, 1160" of a block read again sector by sector.
std::string narrowed_text(const DiskRecord &rec, uint64_t block, bool read_back)
{
    // A failure on read-back is never looked up among the narrowed blocks, so its line ends
    // without sectors.
    const NarrowedBlock *narrowed = read_back ? nullptr : record_narrowed(rec, block);
    if (narrowed == nullptr)
        return "";
    if (narrowed->sectors.empty())
        return ", every sector read well when read again";
    // The singular needs one run of one sector; a single run of two, such as 1153-1154, is already
    // "sectors".
    std::string text = narrowed->sectors.size() == 1 && narrowed->sectors[0].count == 1 ? ", sector " : ", sectors ";
    for (size_t i = 0; i < narrowed->sectors.size(); ++i) {
        const SectorRun &run = narrowed->sectors[i];
        text += (i == 0 ? "" : ", ") + std::to_string(run.lba);
        // The end is inclusive: a run at 1153 with count 2 ends at 1153 + 2 - 1 = 1154.
        if (run.count > 1)
            text.append(1, '-').append(std::to_string(run.lba + run.count - 1));
    }
    return text;
}

std::string failing_blocks(const DiskRecord &rec)
{
    const uint64_t failed = record_failed_blocks(rec);
    if (failed == 0)
        return "";
    std::string text = format("  Failing blocks (%llu):\n", ull(failed));
    uint64_t shown = 0;
    for (const FailedRun &run : rec.failures) {
        // The break leaves only the inner loop. Once the limit is reached, later runs stop at
        // their first block, so shown stays at the limit and 25 failures end with "... and 5
        // more".
        for (uint64_t b = run.first_block; b < run.first_block + run.blocks; ++b) {
            if (shown == SUMMARY_FAILING_SHOWN)
                break;
            // In a verify test the line also says in which phase the block failed; a test without
            // verify has one phase and needs no such words.
            text += "    " + block_place(rec, b) + ": " + error_text(run.err) +
                    (!rec.verify ? "" : run.read_back ? ", on read-back" : ", when written") +
                    narrowed_text(rec, b, run.read_back) + "\n";
            shown += 1;
        }
    }
    if (failed > shown)
        text += format("    ... and %llu more\n", ull(failed - shown));
    if (!rec.not_narrowed.empty())
        text += "  Not narrowed: " + rec.not_narrowed + "; the bad-block list names the failing blocks whole\n";
    return text;
}

// Without a verify there is no section, and when the read-back never began it ends after the first
// line, since the figures that follow describe a read-back.
std::string verify_lines(const DiskRecord &rec)
{
    if (!rec.verify)
        return "";
    // The count comes from the class counters, not from the length of the mismatch list, so the
    // closing "more" line stays right when the record lists fewer mismatches than it counted.
    const uint64_t changed = rec.class_counts[CLASS_MISMATCH];
    std::string text = format("  Verified: %llu of %llu blocks read back as written", ull(rec.verify_verified),
                              ull(rec.blocks_total));
    if (!rec.verify_ran)
        return text + " (the read-back did not begin)\n";
    text += format(" (%llu read back in %.1f s, %.1f MB/s; %llu unreadable, %llu changed%s)\n",
                   ull(rec.verify_blocks_done), rec.verify_seconds, record_verify_bytes_per_second(rec) / 1e6,
                   ull(rec.verify_unreadable), ull(changed), rec.verify_interrupted ? "; stopped" : "");
    if (changed == 0)
        return text;
    text += format("  Read back other than written (%llu):\n", ull(changed));
    uint64_t shown = 0;
    for (const Mismatch &m : rec.mismatches) {
        if (shown == SUMMARY_FAILING_SHOWN)
            break;
        // The most telling finding wins: where this block's data turned up, else whose data it
        // holds, else only the first wrong byte. The two RECORD_NO_ constants mark a finding that
        // was not made, so they must be tested before the value is printed as an offset.
        if (m.appears_at_bytes != RECORD_NO_WRAP)
            text += "    " + block_place(rec, m.block) +
                    format(": data written here appears at offset %llu\n", ull(m.appears_at_bytes));
        else if (m.data_of_bytes != RECORD_NO_DATA_OF)
            text += "    " + block_place(rec, m.block) +
                    format(": holds the data of block %llu (offset %llu)\n",
                           ull(m.data_of_bytes / rec.block_bytes), ull(m.data_of_bytes));
        else
            text += "    " + block_place(rec, m.block) +
                    format(": first wrong byte at offset %llu\n", ull(m.offset_bytes));
        shown += 1;
    }
    if (changed > shown)
        text += format("    ... and %llu more\n", ull(changed - shown));
    return text;
}

std::string slowest_blocks(const DiskRecord &rec)
{
    // The record's helper does the sorting, so taking the first entries gives the slowest. Times
    // are kept in microseconds: 12345 is shown as 12.3 ms.
    const std::vector<SlowBlock> slowest = record_slowest_sorted(rec);
    if (slowest.empty())
        return "";
    std::string text = "  Slowest blocks:\n";
    for (size_t i = 0; i < slowest.size() && i < SUMMARY_SLOWEST_SHOWN; ++i)
        text += "    " + block_place(rec, slowest[i].block) +
                format(": %.1f ms\n", static_cast<double>(slowest[i].us) / 1000.0);
    return text;
}

// The status, the error's LBA and the drive's estimate are optional, and each adds its words only
// when present; a self-test without them still gives kind, outcome and duration.
std::string self_test_line(const DiskRecord &rec)
{
    if (!rec.self_test)
        return "";
    const SelfTestResult &t = *rec.self_test;
    std::string line = std::string("  Self-test: ") + selftest_kind_name(t.kind) + ", " +
                       selftest_outcome_name(t.outcome);
    if (!t.status.empty())
        line += " (" + terminal_safe(t.status) + ")";
    if (t.first_error_lba)
        line += format(", first error at LBA %llu", ull(*t.first_error_lba));
    line += format(", %.0f s", t.seconds);
    if (t.drive_estimate_minutes)
        line += format(" (the drive's estimate: %llu min)", ull(*t.drive_estimate_minutes));
    return line + "\n";
}

std::string verdict_lines(const VerdictResult &verdict)
{
    std::string text = std::string("  Verdict:  ") + verdict_name(verdict.verdict) + "\n";
    for (const std::string &reason : verdict.reasons)
        text += "    " + reason + "\n";
    return text;
}

// The bytes of blocks [first, first + blocks) within the range; its last
// block may be short.
double bytes_of_blocks(const DiskRecord &rec, uint64_t first, uint64_t blocks)
{
    // Both ends are cut at the range's end. With 1 MiB blocks from offset 0 and a range of 2.5
    // MiB, blocks [1, 3) run from 1 MiB to 2.5 MiB, so 1.5 MiB are counted, not 2.
    const uint64_t begin = std::min(record_block_offset(rec, first), rec.end_bytes);
    const uint64_t end = std::min(record_block_offset(rec, first + blocks), rec.end_bytes);
    return static_cast<double>(end - begin);
}

std::string phase_figures(double bytes, uint64_t blocks, double seconds, const char *done)
{
    return format("%llu %s in %.2f s (%.1f MB/s)", ull(blocks), done, seconds,
                  seconds > 0 ? bytes / seconds / 1e6 : 0.0);
}

// A test of several runs (resumed): each run's blocks, time and rate in
// each phase; they add up to the Time line's.
std::string run_lines(const DiskRecord &rec)
{
    const std::vector<RecordRun> runs = record_runs(rec);
    // A single run would only repeat the Time line, so the section starts at two.
    if (runs.size() < 2)
        return "";
    std::string text = format("  Runs:     %zu\n", runs.size());
    const char *done = rec.test == "read" ? "blocks read" : "blocks written";
    for (size_t i = 0; i < runs.size(); ++i) {
        const RecordRun &run = runs[i];
        text += format("    %zu: %s, ", i + 1, record_iso8601(run.started).c_str()) +
                phase_figures(bytes_of_blocks(rec, run.first_block, run.blocks), run.blocks, run.pass_seconds, done);
        // A run may have ended before it read anything back; it then says so, in place of a rate
        // over no blocks.
        if (rec.verify && run.verify_blocks == 0)
            text += ", none read back";
        else if (rec.verify)
            text += ", " + phase_figures(bytes_of_blocks(rec, run.verify_first_block, run.verify_blocks),
                                         run.verify_blocks, std::max(0.0, run.seconds - run.pass_seconds),
                                         "read back");
        text += "\n";
    }
    return text;
}

// How the blocks went, when not one at a time: the depth, what auto
// measured, the engine and why, the write cache's flushes.
// --max-rate and --io-class, as the worker took them.
std::string pace_line(const RecordIo &io, uint64_t max_rate_bytes_per_s)
{
    // A rate of 0 means no limit. With no I/O class either there is nothing to tell and the line
    // is left out.
    if (max_rate_bytes_per_s == 0 && io.io_class.empty())
        return "";
    std::string text = "  Pace:     ";
    if (max_rate_bytes_per_s != 0)
        text += format("at most %.1f MB/s", static_cast<double>(max_rate_bytes_per_s) / 1e6);
    if (!io.io_class.empty()) {
        if (max_rate_bytes_per_s != 0)
            text += ", ";
        text += "I/O class " + io.io_class;
        // A refused class is still named, followed by the error and what applied instead, so the
        // line does not suggest that the class was in force.
        if (io.io_class_errno != 0)
            text += " refused (" + error_text(io.io_class_errno) + "): the disk's own priority";
    }
    return text + "\n";
}

std::string io_lines(const RecordIo &io, uint64_t max_rate_bytes_per_s)
{
    // Without a queue the depth, engine and cache lines are skipped, but a rate limit or I/O class
    // can still apply, so the pace line is added on both paths.
    if (!record_io_queued(io))
        return pace_line(io, max_rate_bytes_per_s);
    std::string text = format("  Queue:    %d %s in flight", io.queue_depth,
                              io.queue_depth == 1 ? "block" : "blocks");
    // With an automatic depth the measured steps follow as depth and rate, such as " 8: 510", so
    // that the chosen depth can be compared with the others.
    if (io.queue_auto) {
        text += " (auto; MB/s by depth:";
        for (const ProbeStep &step : io.probe)
            text += format(" %d: %.0f", step.depth, step.mb_per_s);
        text += ")";
    }
    text += ", " + io.engine;
    if (io.io_uring_refused_errno != 0)
        text += " (io_uring refused: " + error_text(io.io_uring_refused_errno) + ")";
    text += "\n";
    // The inner format's temporary lives until the whole statement ends, so its c_str() is still
    // valid while the outer call reads it. The failed count appears only when a flush failed.
    if (io.write_cache)
        text += format("  Cache:    written through the write cache, %llu %s, slowest %.1f ms%s\n",
                       ull(io.flushes), io.flushes == 1 ? "flush" : "flushes",
                       static_cast<double>(io.flush_slowest_us) / 1000,
                       io.flushes_failed != 0
                           ? format(", %llu failed", ull(io.flushes_failed)).c_str()
                           : "");
    return text + pace_line(io, max_rate_bytes_per_s);
}

}  // namespace

std::string summary_text(const DiskRecord &rec, const VerdictResult &verdict)
{
    std::string text = heading(rec);
    text += identity_line(rec);
    // The two LBAs are printed only when record_tested_lbas reports that it has them; otherwise
    // the line says "no sector" rather than showing the zeros set here.
    uint64_t first_lba = 0, last_lba = 0;
    const std::string sectors = record_tested_lbas(rec, &first_lba, &last_lba)
                                    ? format("sectors %llu-%llu", ull(first_lba), ull(last_lba))
                                    : std::string("no sector");
    text += format("  Tested:   %llu of %llu blocks of %llu KiB (%s)\n", ull(rec.blocks_done),
                   ull(rec.blocks_total), ull(rec.block_bytes / 1024), sectors.c_str());
    // The seed is shown for the random pattern alone.
    if (rec.pattern == "random")
        text += "  Pattern:  random, seed " + pattern_seed_text(rec.pattern_seed) + "\n";
    text += resumed_line(rec);
    // Once a read-back began, the total covers two phases with different rates, so each gets its
    // own rate and duration; otherwise one rate describes the test.
    if (rec.verify_ran)
        text += format("  Time:     %.2f s, %.1f MB/s written in %.2f s, %.1f MB/s read back in %.2f s\n",
                       rec.seconds, record_bytes_per_second(rec) / 1e6, record_pass_seconds(rec),
                       record_verify_bytes_per_second(rec) / 1e6, rec.verify_seconds);
    else
        text += format("  Time:     %.2f s, %.1f MB/s\n", rec.seconds, record_bytes_per_second(rec) / 1e6);
    text += run_lines(rec);
    text += io_lines(rec.io, rec.max_rate_bytes_per_s);
    text += class_counts(rec);
    text += failing_blocks(rec);
    text += verify_lines(rec);
    text += slowest_blocks(rec);
    text += self_test_line(rec);
    text += verdict_lines(verdict);
    return text;
}

std::string summary_not_tested_text(const std::string &path, const std::string &test,
                                    const std::string &reason)
{
    return terminal_safe(path) + ", " + test + " test\n  Not tested: " + terminal_safe(reason) +
           "\n";
}
