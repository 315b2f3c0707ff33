// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/html_disk_page.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/errno_text.h"
#include "record/block_classes.h"
#include "record/write_pattern.h"
#include "writers/html_page.h"
#include "writers/html_plots.h"
#include "writers/report_svg.h"

namespace {

// Renders one report as HTML, either as a brief section for the index or as a full page of its
// own. html_disk_section sets the order: heading, facts table, surface picture and rate plot, and
// for the full form also histograms, failing blocks, SMART values, temperature, runs and slowest
// blocks. The helpers return finished HTML built from the same report and change nothing in it,
// and several return an empty string when they have nothing to show. The row helper escapes its
// label but not its value, so callers must escape text from the device or the report.
std::string row(const std::string &label, const std::string &value_html)
{
    return "<tr><th>" + html_text(label) + "</th><td>" + value_html + "</td></tr>\n";
}

// The verdict's name serves both as the style class and as the visible word, so a renamed verdict
// needs its style renamed too.
std::string verdict_badge(const VerdictResult &verdict)
{
    const char *name = verdict_name(verdict.verdict);
    return std::string("<span class=\"verdict ") + name + "\">" + name + "</span>";
}

// Without reasons nothing is written, not even an empty list.
std::string reasons_list(const VerdictResult &verdict)
{
    if (verdict.reasons.empty())
        return "";
    std::string out = "<ul class=\"reasons\">\n";
    for (const std::string &reason : verdict.reasons)
        out += "<li>" + html_text(reason) + "</li>\n";
    return out + "</ul>\n";
}

// The device, its identity and the verdict with its reasons. Any seal state but sealed adds a note
// with that state's own text, so a reader sees why the report does not count as sealed.
std::string heading(const ShownReport &r)
{
    const RecordDevice &d = r.rec.device;
    std::string out = "<h1>" + html_text(d.path) + " " + verdict_badge(r.verdict) + "</h1>\n";
    out += "<p>" + html_text(d.model.empty() ? "model unknown" : d.model) + ", serial " +
           html_text(d.serial.value_or("unknown")) + ", " + html_text(html_size_text(d.capacity_bytes)) + "</p>\n";
    out += reasons_list(r.verdict);
    if (r.seal != SealState::sealed)
        out += "<p class=\"note\">This report is not sealed by this machine: " + html_text(seal_state_text(r.seal)) +
               ".</p>\n";
    return out;
}

// The maximum decides whether the temperature is known at all; without it only the reason is
// given. The limits and pauses are added only where the report has them.
std::string temperature_facts(const ReportDetails &d)
{
    if (!d.temperature_max)
        return "not known: " + html_text(d.temperature_unavailable);
    // A missing minimum falls back to the maximum, so a single reading of 41 is shown as "41 to 41
    // °C".
    std::string text = html_fixed(d.temperature_min.value_or(*d.temperature_max), 0) + " to " +
                       html_fixed(*d.temperature_max, 0) + " \u00b0C";
    // With no source named, the text says the figures come from the SMART readings before and
    // after the test.
    text += d.temperature_source.empty() ? " (SMART before and after)" : " (" + html_text(d.temperature_source) + ")";
    if (d.temperature_warning)
        text += "; warning at " + html_fixed(*d.temperature_warning, 0) + " \u00b0C, " +
                html_text(html_duration_text(d.seconds_above_warning)) + " at or above it";
    if (d.temperature_critical)
        text += "; critical at " + html_fixed(*d.temperature_critical, 0) + " \u00b0C, " +
                html_text(html_duration_text(d.seconds_above_critical)) + " at or above it";
    if (d.temperature_pauses != 0)
        text += "; paused " +
                (d.temperature_pauses == 1 ? std::string("once") : std::to_string(d.temperature_pauses) + " times") +
                ", " + html_text(html_duration_text(d.temperature_paused_seconds)) + " in all";
    return text;
}

// Builds the facts table. Rows that apply only to some tests or outcomes are left out when the
// record lacks them, so a missing row means not applicable or not recorded, not zero.
std::string how_it_ran(const ShownReport &r)
{
    const DiskRecord &rec = r.rec;
    const ReportDetails &d = r.details;
    std::string test = rec.test;
    if (rec.verify)
        test += " with its read-back (--verify)";
    std::string out = "<table class=\"facts\">\n";
    out += row("Test", html_text(test));
    uint64_t first = 0, last = 0;
    out +=
        row("Range", "LBA " + std::to_string(record_first_lba(rec)) + " to " + std::to_string(record_last_lba(rec)) +
                         " (" + std::to_string(record_sector_bytes(rec)) + "-byte sectors), " +
                         std::to_string(rec.blocks_total) + " blocks of " + html_text(html_size_text(rec.block_bytes)));
    // Shown only for a test that did not cover its whole range; otherwise it would repeat the
    // Range row. first and last are read only after record_tested_lbas has returned true.
    if (record_tested_lbas(rec, &first, &last) && rec.blocks_done != rec.blocks_total)
        out += row("Tested", "LBA " + std::to_string(first) + " to " + std::to_string(last) + ", " +
                                 std::to_string(rec.blocks_done) + " blocks");
    out += row("Started", html_text(record_iso8601(rec.started)) + ", " + html_text(html_duration_text(rec.seconds)) +
                              (d.state.empty() ? "" : ", " + html_text(d.state)) +
                              (d.phase.empty() ? "" : " (phase " + html_text(d.phase) + ")"));
    out += row("Rate",
               html_fixed(record_bytes_per_second(rec) / 1e6, 1) + " MB/s" +
                   (rec.verify ? ", read-back " + html_fixed(static_cast<double>(d.verify_bytes_per_second) / 1e6, 1) +
                                     " MB/s (" + std::to_string(d.verify_blocks_done) + " of " +
                                     std::to_string(d.verify_blocks_total) + " blocks)"
                               : std::string()));
    // Without the queue details the figures in d would be mere defaults, so the row says how such
    // a report is to be read.
    if (d.io_known) {
        std::string io = "depth " + std::to_string(d.queue_depth) + (d.queue_auto ? " (auto)" : "") + ", engine " +
                         html_text(d.engine) + ", write cache " + (d.write_cache ? "on" : "off");
        // Flush counts are given only with the write cache on.
        if (d.write_cache)
            io += " (" + std::to_string(d.flushes) + " flushes, " + std::to_string(d.flushes_failed) + " failed)";
        out += row("How", io);
    } else {
        out += row("How", "one block at a time (the report predates the depth)");
    }
    // A read test writes nothing and so has no pattern; the seed is added only for random data.
    if (rec.test != "read")
        out += row("Pattern",
                   html_text(rec.pattern) +
                       (rec.pattern == "random" ? ", seed " + html_text(pattern_seed_text(rec.pattern_seed)) : ""));
    // Passes are numbered from 1 for the reader, and the detail follows a colon only when there is
    // one.
    for (size_t i = 0; i < d.passes.size(); ++i)
        out += row(
            "Pass " + std::to_string(i + 1),
            html_text(d.passes[i].pattern) + (d.passes[i].detail.empty() ? "" : ": " + html_text(d.passes[i].detail)));
    if (!rec.stop_reason.empty())
        out += row("Stopped", html_text(rec.stop_reason));
    // The wait is kept in microseconds: 12500000 becomes 12.5 and is shown as "12.5 s".
    if (rec.longest_no_answer)
        out += row("No answer",
                   "for " + html_text(html_duration_text(static_cast<double>(rec.longest_no_answer->us) / 1e6)) +
                       " at LBA " + std::to_string(record_block_lba(rec, rec.longest_no_answer->block)));
    // The record holds block numbers here; each is turned into an LBA so that the row uses the
    // same unit as the Range row.
    if (rec.wrap)
        out += row("Capacity", "wraps: the data written at LBA " +
                                   std::to_string(record_block_lba(rec, rec.wrap->written_block)) + " appears at LBA " +
                                   std::to_string(record_block_lba(rec, rec.wrap->appears_block)) + "; from LBA " +
                                   std::to_string(record_block_lba(rec, rec.wrap->fake_first_block)) +
                                   " on the disk stores nothing of its own");
    if (d.verify)
        out += row("Read-back", std::to_string(d.verify_blocks_done) + " of " + std::to_string(d.verify_blocks_total) +
                                    " blocks read back, " + std::to_string(rec.verify_verified) + " as written, " +
                                    std::to_string(d.verify_mismatches) + " other data, " +
                                    std::to_string(d.verify_unreadable) + " unreadable");
    if (d.self_test)
        out += row("Self-test", html_text(*d.self_test));
    // Left out when there is neither a temperature nor a reason for its absence.
    if (d.temperature_max || !d.temperature_unavailable.empty())
        out += row("Temperature", temperature_facts(d));
    return out + "</table>\n";
}

// The name becomes a style class of the plot's box and is not escaped, so it must be a plain
// literal as in the calls below.
std::string plot(const std::string &svg, const char *name)
{
    return "<div class=\"plot " + std::string(name) + "\">" + html_inline_svg(svg) + "</div>\n";
}

// The read-back is checked first: its failures belong to a write test and would otherwise be
// labelled write.
const char *phase_of(const FailedRun &run, const DiskRecord &rec)
{
    if (run.read_back)
        return "read_back";
    return rec.test == "read" ? "read" : "write";
}

// Lists the failed runs and then the mismatches in one table. Both share a single row limit, so
// many failures can push all mismatches out of the table; these are still counted in the closing
// note.
std::string failing_blocks(const DiskRecord &rec)
{
    const uint64_t sector = record_sector_bytes(rec);
    std::string out = "<h2>Failing blocks</h2>\n";
    if (rec.failures.empty() && rec.mismatches.empty())
        return out + "<p>None.</p>\n";
    out += "<table class=\"sortable failures\"><thead><tr><th data-type=\"number\">First LBA</th>"
           "<th data-type=\"number\">Last LBA</th><th data-type=\"number\">Blocks</th><th>Phase</th>"
           "<th>Error</th><th>Failing sectors</th></tr></thead><tbody>\n";
    size_t rows = 0, left = 0;
    // The end is exclusive and is cut at rec.end_bytes, since the last block may be shorter than
    // the others. With 512-byte sectors an end of 1048576 gives (1048576 - 1) / 512 = 2047. An end
    // of 0 is caught first, as subtracting 1 would wrap around.
    const auto last_lba_of = [&](uint64_t block, uint64_t blocks) {
        const uint64_t end = std::min(record_block_offset(rec, block + blocks), rec.end_bytes);
        return end == 0 ? 0 : (end - 1) / sector;
    };
    for (const FailedRun &run : rec.failures) {
        // rows counts entries seen, not rows written. Entries past the limit only raise left:
        // three more than the limit give a full table and left = 3.
        if (rows++ >= HTML_FAILURE_ROWS_MAX) {
            ++left;
            continue;
        }
        std::string sectors;
        // Looks at no more than the first 64 blocks of a run, which bounds the work and the length
        // of the cell: a run of 1000 blocks from block 5000 is searched from 5000 to 5063.
        for (uint64_t b = run.first_block; b < run.first_block + run.blocks && b < run.first_block + 64; ++b)
            if (const NarrowedBlock *n = record_narrowed(rec, b))
                for (const SectorRun &s : n->sectors)
                    sectors += (sectors.empty() ? "" : ", ") + std::to_string(s.lba) +
                               (s.count > 1 ? "\u2013" + std::to_string(s.lba + s.count - 1) : "");
        const std::string first = std::to_string(record_block_lba(rec, run.first_block));
        const std::string last = std::to_string(last_lba_of(run.first_block, run.blocks));
        out += "<tr><td class=\"num\">" + first + "</td><td class=\"num\">" + last + "</td><td class=\"num\">" +
               std::to_string(run.blocks) + "</td><td>" + phase_of(run, rec) + "</td><td>" +
               html_text(run.err != 0 ? errno_text(run.err) + " (" + std::to_string(run.err) + ")" : "") + "</td><td>" +
               html_text(sectors) + "</td></tr>\n";
    }
    // A mismatch is always a single block, hence the fixed count of 1 and the fixed phase.
    for (const Mismatch &m : rec.mismatches) {
        if (rows++ >= HTML_FAILURE_ROWS_MAX) {
            ++left;
            continue;
        }
        // The offset is in bytes and may lie inside the block, so this LBA can be higher than the
        // first one of the row: 1049088 / 512 = 2049.
        std::string what = "read back other data, first at LBA " + std::to_string(m.offset_bytes / sector);
        // The two sentinel constants mean that no such place was found; dividing them would print
        // a meaningless LBA.
        if (m.appears_at_bytes != RECORD_NO_WRAP)
            what += "; its data appears at LBA " + std::to_string(m.appears_at_bytes / sector);
        if (m.data_of_bytes != RECORD_NO_DATA_OF)
            what += "; it holds the data of LBA " + std::to_string(m.data_of_bytes / sector);
        const std::string lba = std::to_string(record_block_lba(rec, m.block));
        out += "<tr><td class=\"num\">" + lba + "</td><td class=\"num\">" + std::to_string(last_lba_of(m.block, 1)) +
               "</td><td class=\"num\">1</td><td>read_back</td><td>mismatch</td><td>" + html_text(what) +
               "</td></tr>\n";
    }
    out += "</tbody></table>\n";
    if (left != 0)
        out += "<p class=\"note\">" + std::to_string(left) + " more entries are in the report.</p>\n";
    return out;
}

// Looks up the named fields first and then the counters. An empty string stands for a missing
// snapshot, field or counter alike, and smart_table relies on that to drop rows with nothing to
// show.
std::string snapshot_value(const std::optional<SmartSnapshot> &snap, const std::string &key)
{
    if (!snap)
        return "";
    if (key == "model")
        return snap->model.value_or("");
    if (key == "serial")
        return snap->serial.value_or("");
    if (key == "firmware")
        return snap->firmware.value_or("");
    if (key == "protocol")
        return snap->protocol;
    // Three outcomes: no health answer is left empty and is not reported as failed.
    if (key == "health")
        return snap->health_passed ? (*snap->health_passed ? "passed" : "failed") : "";
    if (key == "power_on_hours")
        return snap->power_on_hours ? std::to_string(*snap->power_on_hours) : "";
    if (key == "temperature_celsius")
        return snap->temperature_celsius ? std::to_string(*snap->temperature_celsius) : "";
    const auto it = snap->counters.find(key);
    return it == snap->counters.end() ? "" : std::to_string(it->second);
}

// Puts the two snapshots side by side, one row a key. One snapshot is enough for a table; its
// missing partner leaves that column empty.
std::string smart_table(const ReportDetails &d)
{
    std::string out = "<h2>SMART before and after</h2>\n";
    if (!d.smart_before && !d.smart_after)
        return out + "<p>Not read: " + html_text(d.smart_reason.empty() ? "no reading" : d.smart_reason) + ".</p>\n";
    // Reached with at least one snapshot present: the table still follows, and the note tells why
    // SMART was not fully available.
    if (!d.smart_available)
        out += "<p class=\"note\">" + html_text(d.smart_reason) + "</p>\n";
    std::vector<std::string> keys = {"protocol",           "model", "serial", "firmware", "health", "power_on_hours",
                                     "temperature_celsius"};
    // The set merges the counters of both snapshots, so one that appears in only one of them still
    // gets a row, and none gets two. It also sorts them, after the fixed keys.
    std::set<std::string> counters;
    // Goes through pointers so that the snapshots are not copied into the list.
    for (const std::optional<SmartSnapshot> *snap : {&d.smart_before, &d.smart_after})
        if (*snap)
            for (const auto &[key, value] : (*snap)->counters)
                counters.insert(key);
    keys.insert(keys.end(), counters.begin(), counters.end());
    out += "<table class=\"smart\"><thead><tr><th>Attribute</th><th>Before</th><th>After</th></tr></thead><tbody>\n";
    for (const std::string &key : keys) {
        const std::string before = snapshot_value(d.smart_before, key);
        const std::string after = snapshot_value(d.smart_after, key);
        if (before.empty() && after.empty())
            continue;
        // Power-on hours and the temperature move by themselves.
        const bool moves_alone = key == "power_on_hours" || key == "temperature_celsius";
        // Both snapshots must exist; otherwise every value of a lone snapshot would differ from
        // the empty side and be marked.
        const bool changed = !moves_alone && d.smart_before && d.smart_after && before != after;
        // Whether a counter rose is taken from the report and not worked out again here. It wins
        // over a plain change: a counter in smart_rose is labelled rose, a different firmware
        // changed.
        const bool rose = d.smart_rose.count(key) != 0;
        // Only counters have titles to look up; the fixed keys are shown under their own names.
        const std::string title = counters.count(key) ? smart_counter_title(key) : key;
        out += std::string("<tr") + (changed || rose ? " class=\"changed\"" : "") + "><td>" + html_text(title) +
               (rose      ? " (rose)"
                : changed ? " (changed)"
                          : "") +
               "</td><td class=\"num\">" + html_text(before) + "</td><td class=\"num\">" + html_text(after) +
               "</td></tr>\n";
    }
    return out + "</tbody></table>\n";
}

// Returns nothing when the record lists no earlier runs. The read-back column depends on
// rec.verify in both the head and the rows, and the two must agree or the columns shift.
std::string runs_table(const DiskRecord &rec)
{
    if (rec.earlier_runs.empty())
        return "";
    std::string out = "<h2>Runs</h2>\n<table class=\"runs\"><thead><tr><th>#</th><th>Started</th><th>Finished</th>"
                      "<th>First block</th><th>Blocks</th><th>Time</th>";
    if (rec.verify)
        out += "<th>Read back</th>";
    out += "</tr></thead><tbody>\n";
    for (size_t i = 0; i < rec.earlier_runs.size(); ++i) {
        const RecordRun &run = rec.earlier_runs[i];
        out += "<tr><td class=\"num\">" + std::to_string(i + 1) + "</td><td>" + html_text(record_iso8601(run.started)) +
               "</td><td>" + html_text(record_iso8601(run.finished)) + "</td><td class=\"num\">" +
               std::to_string(run.first_block) + "</td><td class=\"num\">" + std::to_string(run.blocks) +
               "</td><td class=\"num\">" + html_text(html_duration_text(run.seconds)) + "</td>";
        if (rec.verify)
            out += "<td class=\"num\">" + std::to_string(run.verify_blocks) + "</td>";
        out += "</tr>\n";
    }
    return out + "</tbody></table>\n";
}

// Sorts a copy, longest time first, because the record is const. Times are in microseconds: 523400
// is shown as 523.40 ms.
std::string slowest_table(const DiskRecord &rec)
{
    if (rec.slowest.empty())
        return "";
    std::vector<SlowBlock> slowest = rec.slowest;
    std::sort(slowest.begin(), slowest.end(), [](const SlowBlock &a, const SlowBlock &b) { return a.us > b.us; });
    std::string out = "<h2>Slowest blocks</h2>\n<table class=\"slowest\"><thead><tr><th>LBA</th><th>Time</th>"
                      "</tr></thead><tbody>\n";
    for (const SlowBlock &s : slowest)
        out += "<tr><td class=\"num\">" + std::to_string(record_block_lba(rec, s.block)) + "</td><td class=\"num\">" +
               html_fixed(static_cast<double>(s.us) / 1000, 2) + " ms</td></tr>\n";
    return out + "</tbody></table>\n";
}

}  // namespace

// Uses decimal units, steps of 1000 and not 1024: 4000787030016 bytes are divided four times and
// give 4.0 TB. Below 1000 the exact count is shown, as in 512 B.
std::string html_size_text(uint64_t bytes)
{
    const char *units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // The bound of 6 keeps the index on EB, the last unit; the largest 64-bit count is about 18.4
    // EB, so nothing larger is needed.
    while (value >= 1000 && unit < 6) {
        value /= 1000;
        ++unit;
    }
    return (unit == 0 ? std::to_string(bytes) : html_fixed(value, 1)) + " " + units[unit];
}

// Tenths of a second below a minute, then minutes and seconds, and from an hour on hours and
// minutes. Fractions are cut, not rounded: 75.9 gives "1 min 15 s", and 3725 gives "1 h 02 min"
// with its 5 seconds dropped.
std::string html_duration_text(double seconds)
{
    if (seconds < 60)
        return html_fixed(seconds, 1) + " s";
    const auto total = static_cast<uint64_t>(seconds);
    char text[64];
    if (total < 3600)
        std::snprintf(text, sizeof text, "%llu min %02llu s", static_cast<unsigned long long>(total / 60),
                      static_cast<unsigned long long>(total % 60));
    else
        std::snprintf(text, sizeof text, "%llu h %02llu min", static_cast<unsigned long long>(total / 3600),
                      static_cast<unsigned long long>(total / 60 % 60));
    return text;
}

// Shared by the index and the disk's own page, so a change in the first part shows on both. The
// anchor in the id lets a link lead straight to this disk.
std::string html_disk_section(const ShownReport &r, bool brief)
{
    // A disk's own page prints from its first sheet; on the index each
    // disk starts a sheet of its own.
    std::string out = std::string("<section class=\"disk") + (brief ? "" : " alone") + "\" id=\"disk-" +
                      html_text(r.anchor) + "\">\n";
    out += heading(r);
    out += how_it_ran(r);
    out += "<div class=\"picture\">" + html_inline_svg(surface_picture_svg(r.rec, r.verdict), r.anchor) + "</div>\n";
    out += plot(rate_along_disk_svg(r.rec), "rate");
    // The brief form ends here with a link to the full page and closes its own section; whatever
    // is added below appears only on the disk's page.
    if (brief)
        return out + "<p><a href=\"" + html_link_target(r.page) +
               "\">The whole report of this disk</a></p>\n</section>\n";
    out += plot(latency_histogram_svg(r.rec), "histogram");
    // A read-back that was asked for but has no samples yet would give an empty plot, so the count
    // is checked too.
    if (r.rec.verify && r.rec.verify_latency.count() != 0)
        out += plot(latency_histogram_svg(r.rec, true), "read-back-histogram");
    out += failing_blocks(r.rec);
    out += smart_table(r.details);
    // Drawn before the heading is written, so that a report without temperature samples to plot
    // gets no heading without a picture.
    const std::string temperature = temperature_svg(r.details);
    if (!temperature.empty())
        out += "<h2>Temperature</h2>\n" + plot(temperature, "temperature");
    out += runs_table(r.rec);
    out += slowest_table(r.rec);
    return out + "</section>\n";
}

// Wraps the full section in a page of its own, with a link back to the index and the report's file
// name above it.
std::string html_disk_page(const ShownReport &r, const std::string &index)
{
    std::string out = html_page_begin(
        "vardo: " + r.rec.device.path + " " + r.rec.test + " test, " + verdict_name(r.verdict.verdict), true);
    out += "<p><a href=\"" + html_link_target(index) + "\">All reports</a> \u00b7 " + html_text(r.file) + "</p>\n";
    out += html_disk_section(r, false);
    return out + html_page_end(true);
}
