// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/html_batch_page.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "record/batch.h"
#include "record/block_classes.h"
#include "writers/html_page.h"

namespace {

// Builds the index page over many reports. html_index_row boils a report down to one row, and
// compare then judges the rows test by test, keeping its findings in row order so that summary and
// table can look them up by index. html_batch_page_put hands out the head, summary and table as
// one part, then each row's section, then the page's end; html_batch_page gathers those parts into
// one string. The cell helper escapes the sort key but takes its content as finished HTML, so
// callers escape device text first.
std::string cell(const std::string &html, const std::string &key = "", bool number = false)
{
    std::string out = number ? "<td class=\"num\"" : "<td";
    if (!key.empty())
        out += " data-key=\"" + html_text(key) + "\"";
    return out + ">" + html + "</td>";
}

// The disks that compare with each other: one test, one model, one size.
using BatchKey = std::tuple<std::string, std::string, uint64_t>;

// The one definition of a batch on this page: compare files the rates under it and batch_lines
// finds a batch's rows by equality with it, so both must go through here.
BatchKey key_of(const HtmlIndexRow &row) { return {row.test, row.model, row.capacity_bytes}; }

// Belongs to the very vector of rows it was computed from: findings is read by that vector's
// indices, so neither a subset nor a reordered copy may be paired with it.
struct Batches {
    std::vector<BatchFinding> findings;             // one a row
    std::map<BatchKey, std::vector<double>> rates;  // of the rows compared
};

// Splits the rows by test, lets batch_findings judge each group, and puts the answers back at the
// rows' own places. Rows that were not compared still have a finding, but add no rate to a median.
Batches compare(const std::vector<HtmlIndexRow> &rows)
{
    Batches b;
    b.findings.resize(rows.size());
    // batch_findings groups by model and size; a read's rate and a
    // zero-fill's are never compared, so each test goes through it alone.
    std::map<std::string, std::vector<size_t>> by_test;
    // Keeps indices, not rows, so that findings can find their way back: tests read, write-zeros,
    // read give read {0, 2} and write-zeros {1}.
    for (size_t i = 0; i < rows.size(); ++i)
        by_test[rows[i].test].push_back(i);
    for (const auto &[test, members] : by_test) {
        std::vector<BatchMember> batch;
        // The row holds MB/s; times 1e6 it is bytes per second again, so 180.5 becomes 180500000.
        for (const size_t i : members)
            batch.push_back({rows[i].model, rows[i].capacity_bytes, rows[i].mb_per_s * 1e6, rows[i].complete,
                             rows[i].pass_seconds});
        const std::vector<BatchFinding> found = batch_findings(batch);
        // found is in the order of members, so k counts within the group and members[k] is the row
        // on the page. With members {0, 2}, found[1] belongs to row 2.
        for (size_t k = 0; k < members.size(); ++k) {
            b.findings[members[k]] = found[k];
            // An empty reason means the row was compared. Filing only those rates keeps the disk
            // count and the median in the summary to the disks that were really judged.
            if (found[k].not_compared.empty())
                b.rates[key_of(rows[members[k]])].push_back(rows[members[k]].mb_per_s);
        }
    }
    return b;
}

// Takes its values by copy because it sorts them. An even count gives the mean of the middle two:
// 200, 100, 190, 180 sort to 100, 180, 190, 200 and give 185. No values give 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Declared ahead because batch_summary uses it before its definition.
std::string batch_lines(const std::vector<HtmlIndexRow> &rows, const Batches &b);

// Writes the batches of the whole folder, preceded by those of the current run when the folder
// also holds other reports.
std::string batch_summary(const std::vector<HtmlIndexRow> &rows, const Batches &b)
{
    std::string out;
    // The run that writes the pages compared within itself, as it judged
    // its own batch.
    std::vector<HtmlIndexRow> own;
    for (const HtmlIndexRow &row : rows)
        if (row.this_run)
            own.push_back(row);
    // With no row of this run there is nothing to show, and when every row is of this run the
    // section would only repeat the one below it.
    if (!own.empty() && own.size() != rows.size()) {
        // Compared afresh: the findings in b follow the indices of all rows, not those of own, and
        // older reports would shift the medians.
        out += "<h2>This run</h2>\n" + batch_lines(own, compare(own));
    }
    out += "<h2>Batches</h2>\n";
    return out + batch_lines(rows, b);
}

std::string batch_lines(const std::vector<HtmlIndexRow> &rows, const Batches &b)
{
    std::string out = "<ul class=\"batches\">\n";
    bool any = false;
    // The map's order sets the order of the lines: by test, then model, then capacity.
    for (const auto &[key, rates] : b.rates) {
        // A disk alone in its batch has nothing to be measured against, so it gets no line and
        // does not count towards any.
        if (rates.size() < 2)
            continue;
        any = true;
        const auto &[test, model, capacity] = key;
        const double m = median(rates);
        std::string slower;
        // Walks all rows, since the stored rates do not say whose they are; the key picks the
        // batch's rows and the finding at the same index tells which were slower.
        for (size_t i = 0; i < rows.size(); ++i)
            if (key_of(rows[i]) == key && b.findings[i].slower)
                slower += (slower.empty() ? "" : ", ") + html_text(rows[i].device) + " (" +
                          html_fixed(rows[i].mb_per_s, 1) + " MB/s)";
        out += "<li>" + html_text(test) + " of " + std::to_string(rates.size()) + " disks " +
               html_text(model.empty() ? "of unknown model" : model) + " of " + html_text(html_size_text(capacity)) +
               ": median <strong class=\"median\">" + html_fixed(m, 1) + " MB/s</strong>; slower than half of it: " +
               (slower.empty() ? std::string("none") : "<span class=\"slower\">" + slower + "</span>") + "</li>\n";
    }
    if (!any)
        out += "<li>No two disks of one test, model and size ran through: none compared.</li>\n";
    return out + "</ul>\n";
}

// Writes the cells in the order of TABLE_HEAD; a column added or moved must change in both. Where
// the shown text would sort wrongly, the cell has a key of its own: a size shown as 4.0 TB sorts
// by its bytes.
std::string row_html(const HtmlIndexRow &r, const BatchFinding &finding)
{
    std::string out = "<tr>";
    out += cell("<a href=\"" + html_link_target(r.page) + "\">" + html_text(r.device) + "</a>", r.device);
    out += cell(html_text(r.model));
    out += cell(html_text(r.serial));
    out += cell(html_text(html_size_text(r.capacity_bytes)), std::to_string(r.capacity_bytes), true);
    out += cell(html_text(r.test) +
                (r.phases.empty() ? "" : "<br><span class=\"note\">" + html_text(r.phases) + "</span>") +
                (r.this_run ? "<br><strong class=\"this-run\">this run</strong>" : ""));
    out += cell(html_text(r.started), r.started);
    std::string verdict = "<span class=\"verdict " + html_text(r.verdict) + "\">" + html_text(r.verdict) + "</span>";
    if (!r.sealed)
        verdict += "<br><span class=\"note\">not sealed by this machine</span>";
    // The severity comes first in the key so that the column orders by gravity and not by the
    // alphabet.
    out += cell(verdict, std::to_string(html_verdict_severity(r.verdict)) + " " + r.verdict);
    std::string reasons;
    for (const std::string &reason : r.reasons)
        reasons += (reasons.empty() ? "" : "<br>") + html_text(reason);
    out += cell(reasons);
    std::string rate = html_fixed(r.mb_per_s, 1);
    if (finding.slower)
        rate = "<span class=\"slower\">" + rate + " (slower)</span>";
    // The key keeps three decimals where the cell shows one: 180.04 and 180.01 both read 180.0 but
    // still sort apart.
    out += cell(rate, html_fixed(r.mb_per_s, 3), true);
    out += cell(std::to_string(r.slow_blocks), std::to_string(r.slow_blocks), true);
    out += cell(std::to_string(r.failing_blocks), std::to_string(r.failing_blocks), true);
    // An unknown temperature leaves the cell empty and without a key, so it is not mistaken for 0
    // degrees.
    out += cell(r.temperature_max ? html_fixed(*r.temperature_max, 0) + " \u00b0C" : "",
                r.temperature_max ? html_fixed(*r.temperature_max, 1) : "", true);
    std::string rose;
    // The explicit std::string is needed: the choice before it yields a plain char pointer, and
    // two of those cannot be added.
    for (const auto &[title, change] : r.smart_rose)
        rose += (rose.empty() ? "" : "<br>") + std::string("<span title=\"") + html_text(title) + "\">" +
                html_text(change) + "</span>";
    out += cell(rose);
    return out + "</tr>\n";
}

// Numbers sort as numbers; the verdict by its severity.
constexpr const char *TABLE_HEAD =
    "<table class=\"sortable batch\" id=\"batch\"><thead><tr><th>Device</th><th>Model</th><th>Serial</th>"
    "<th data-type=\"number\" class=\"num\">Size</th><th>Test</th><th>Started</th>"
    "<th data-type=\"number\" id=\"by-verdict\">Verdict</th><th>Reasons</th>"
    "<th data-type=\"number\" class=\"num\" id=\"by-rate\">MB/s</th><th data-type=\"number\" class=\"num\">Slow</th>"
    "<th data-type=\"number\" class=\"num\">Failing</th><th data-type=\"number\" class=\"num\">Temp. max</th>"
    "<th>SMART rose</th></tr></thead>\n<tbody>\n";

}  // namespace

// Copies what the index needs, so the report can be dropped afterwards. this_run keeps its default
// of false here, as the report does not say which run is asking.
HtmlIndexRow html_index_row(const ShownReport &report)
{
    const DiskRecord &rec = report.rec;
    const ReportDetails &d = report.details;
    HtmlIndexRow row;
    row.file = report.file;
    row.page = report.page;
    row.anchor = report.anchor;
    row.device = rec.device.path;
    row.model = rec.device.model;
    row.serial = rec.device.serial.value_or("");
    row.capacity_bytes = rec.device.capacity_bytes;
    // The read-back becomes part of the test's name and so of the batch key: a write with
    // read-back is not compared with one without.
    row.test = rec.test + (rec.verify ? " + read-back" : "");
    if (rec.test != "read")
        row.phases = "pattern " + rec.pattern;
    for (const ReportPass &pass : d.passes)
        row.phases += (row.phases.empty() ? "" : ", ") + pass.pattern;
    // A finished or unknown state adds nothing. Otherwise it follows a semicolon: pattern zeros,
    // state stopped and phase write give "pattern zeros; stopped in write".
    if (d.state != "finished" && !d.state.empty())
        row.phases += (row.phases.empty() ? "" : "; ") + d.state + (d.phase.empty() ? "" : " in " + d.phase);
    row.started = record_iso8601(rec.started);
    row.started_s = static_cast<double>(rec.started.tv_sec);
    row.verdict = verdict_name(report.verdict.verdict);
    row.reasons = report.verdict.reasons;
    row.mb_per_s = record_bytes_per_second(rec) / 1e6;
    row.pass_seconds = record_pass_seconds(rec);
    // A record still marked as running is never passed on as complete, whatever its counts say.
    row.complete = record_complete(rec) && !rec.running;
    row.slow_blocks = rec.class_counts[CLASS_500MS_OR_MORE];
    row.failing_blocks = rec.class_counts[CLASS_ERROR] + rec.class_counts[CLASS_MISMATCH];
    row.temperature_max = d.temperature_max;
    for (const auto &[key, pair] : d.smart_rose)
        row.smart_rose.push_back({smart_counter_title(key),
                                  key + ": " + std::to_string(pair.first) + " \u2192 " + std::to_string(pair.second)});
    row.sealed = report.seal == SealState::sealed;
    // Rendered now, while the whole record is at hand; the row alone could not produce it later.
    row.section = html_disk_section(report, true);
    return row;
}

// Stops at the first part that put refuses and returns false, so a page may be left half written.
// The views passed to put may point at temporary strings; a put that keeps the text must copy it.
bool html_batch_page_put(const HtmlPut &put, const std::string &title, const std::vector<HtmlIndexRow> &rows,
                         const std::vector<HtmlRefusal> &refused, const std::string &seal_unchecked)
{
    const Batches batches = compare(rows);
    std::string out = html_page_begin("vardo reports: " + title, true);
    out += "<h1>vardo reports: " + html_text(title) + "</h1>\n";
    out += "<p>" + std::to_string(rows.size()) + " reports, newest first. Click a column's head to sort by it.</p>\n";
    if (!seal_unchecked.empty())
        out += "<p class=\"note\">No seal could be checked: " + html_text(seal_unchecked) + ".</p>\n";
    out += batch_summary(rows, batches);
    out += TABLE_HEAD;
    for (size_t i = 0; i < rows.size(); ++i)
        out += row_html(rows[i], batches.findings[i]);
    out += "</tbody></table>\n";
    if (!refused.empty()) {
        out += "<h2>Not shown</h2>\n<ul class=\"refused\">\n";
        for (const HtmlRefusal &r : refused)
            out += "<li>" + html_text(r.file) + ": " + html_text(r.reason) + "</li>\n";
        out += "</ul>\n";
    }
    // Sections may have been emptied to keep the index small. The note calls the remaining ones
    // the newest, which holds only if the rows come newest first and the later ones were emptied.
    size_t sections = 0;
    for (const HtmlIndexRow &row : rows)
        sections += row.section.empty() ? 0 : 1;
    if (sections < rows.size())
        out += "<p class=\"note\">Below, the newest " + std::to_string(sections) +
               " disks; every report has its own page, linked from its device.</p>\n";
    if (!put(out))
        return false;
    // The sections as they are: the largest part of the page, never copied.
    for (const HtmlIndexRow &row : rows)
        if (!put(row.section))
            return false;
    return put(html_page_end(true));
}

std::string html_batch_page(const std::string &title, const std::vector<HtmlIndexRow> &rows,
                            const std::vector<HtmlRefusal> &refused, const std::string &seal_unchecked)
{
    std::string page;
    // The result can be ignored, because this put only appends and always returns true.
    html_batch_page_put(
        [&page](std::string_view part) {
            page += part;
            return true;
        },
        title, rows, refused, seal_unchecked);
    return page;
}
