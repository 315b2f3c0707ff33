// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/html_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/atomic_file.h"
#include "base/errno_text.h"
#include "base/held_folders.h"
#include "base/out_of_memory.h"
#include "writers/html_page.h"
#include "writers/report_trust.h"

namespace {

// Turns a folder of JSON reports into web pages, one per report plus an index. html_pages_write
// lists the accepted names, then takes them one by one: show_report loads a report, writes its
// page and returns its index row, or a refusal that says why there is none. Rows and refusals
// gather in memory and the index is written last, because it shows both. Reading and writing go
// through the one OutputDir, so every step works on the same held folder. A report that fails
// costs only its own row; a failure to open or list the folder, or to write the index, fails the
// call.
constexpr const char *REPORT_EXTENSION = ".json";

// Lets unique_ptr own the directory stream. closedir also closes the descriptor under it, so once
// fdopendir has succeeded nobody else may close that descriptor.
struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

bool ends_with(const std::string &text, const std::string &end)
{
    // The size test comes first: without it the subtraction would wrap around for a text shorter
    // than the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The report names in the folder, sorted; a folder of more than
// HTML_REPORTS_MAX is cut there (*cut gets how many were left out).
bool report_names(const OutputDir &folder, std::vector<std::string> *names, size_t *cut, std::string *error)
{
    // A description of its own: reading the entries moves its offset.
    const int fd = openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> entries(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!entries) {
        *error = folder.path() + ": " + errno_text(errno);
        // When fdopendir fails the descriptor still belongs to this function, so it is closed by
        // hand, after errno has been put into the message.
        if (fd >= 0)
            close(fd);
        return false;
    }
    *cut = 0;
    // readdir returns null both at the end and on an error, and only errno tells the two apart, so
    // it is cleared before the loop and looked at after it.
    errno = 0;
    while (const dirent *entry = readdir(entries.get())) {
        const std::string name = entry->d_name;
        if (!html_report_name(name))
            continue;
        // The limit counts accepted names only, in the order the folder yields them, since sorting
        // comes later. With 10003 such names, 10000 are kept and *cut ends at 3.
        if (names->size() >= HTML_REPORTS_MAX)
            ++*cut;
        else
            names->push_back(name);
    }
    if (errno != 0) {
        *error = folder.path() + ": " + errno_text(errno);
        return false;
    }
    std::sort(names->begin(), names->end());
    return true;
}

// Later start first; equal starts fall back to the file name in ascending order, so the order does
// not depend on how the rows came in. It is strict, as std::sort and its relatives require.
bool newer(const HtmlIndexRow &a, const HtmlIndexRow &b)
{
    return a.started_s != b.started_s ? a.started_s > b.started_s : a.file < b.file;
}

// The section of the oldest row that has one goes once more than
// HTML_INDEX_SECTIONS_MAX have one.
void keep_newest_sections(std::vector<HtmlIndexRow> &rows, size_t *with_section)
{
    // *with_section must be the number of rows whose section is not empty. Above the limit at
    // least one such row then exists, so the search below finds one and `oldest` is not null.
    if (*with_section <= HTML_INDEX_SECTIONS_MAX)
        return;
    HtmlIndexRow *oldest = nullptr;
    for (HtmlIndexRow &row : rows)
        if (!row.section.empty() && (oldest == nullptr || newer(*oldest, row)))
            oldest = &row;
    // Assigning a fresh string gives the old text's memory back, where clear() would usually keep
    // the capacity. The row itself stays in the table.
    oldest->section = std::string();
    *with_section -= 1;
}

// A short count from fwrite is a failure, which makes the atomic replacement fail too. An empty
// text writes nothing and succeeds.
bool write_text(FILE *out, const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

// One report loaded, its page written; its row for the index, or the
// reason it has none.
std::optional<HtmlIndexRow> show_report(const OutputDir &folder, const std::string &name, const SealKey *key,
                                        HtmlRefusal *refusal)
{
    ShownReport shown;
    shown.file = name;
    // Relies on the name having passed html_report_name: it ends in ".json", so the cut leaves a
    // stem of at least one character.
    shown.anchor = name.substr(0, name.size() - std::string(REPORT_EXTENSION).size());
    shown.page = shown.anchor + ".html";
    // "index.json" would give "index.html", and the index written at the end would replace that
    // page.
    if (shown.page == HTML_INDEX_NAME) {
        *refusal = {name, std::string("its page would be the folder's ") + HTML_INDEX_NAME};
        return std::nullopt;
    }
    std::string error;
    const bool ok = unless_out_of_memory(&error, [&] {
        if (!report_load_shown(folder.fd(), name, key, shown.rec, shown.verdict, &shown.details, &shown.seal, &error))
            return false;
        const std::string page = html_disk_page(shown, HTML_INDEX_NAME);
        return atomic_file_replace(
            folder, shown.page, [&page](FILE *out) { return write_text(out, page); }, &error);
    });
    if (!ok) {
        *refusal = {name, error};
        return std::nullopt;
    }
    std::optional<HtmlIndexRow> row;
    // The report's page is already in place here. A failure now leaves the page there but lists
    // the report as refused and does not count it in `pages`.
    if (!unless_out_of_memory(&error, [&] { return bool(row = html_index_row(shown)); })) {
        *refusal = {name, error};
        return std::nullopt;
    }
    return row;
}

}  // namespace

// The size test also keeps out a bare ".json". The character ranges are spelled out, so the locale
// plays no part, and '/' is not among them, so a name cannot lead out of the folder. "a.json"
// passes; "my disk.json" fails on the space.
bool html_report_name(const std::string &name)
{
    if (!ends_with(name, REPORT_EXTENSION) || name.size() == std::string(REPORT_EXTENSION).size() || name[0] == '.' ||
        name.rfind("batch-", 0) == 0)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

bool html_rewrite_report_name(const std::string &name)
{
    // NAME-YYYYMMDDTHHMMSSZ-rewrite.json, or -rewrite-2.json ... when taken.
    const size_t at = name.rfind("-rewrite");
    if (at == std::string::npos || !ends_with(name, REPORT_EXTENSION))
        return false;
    // 8 is the length of "-rewrite". What stands between it and the extension is "" for
    // "x-rewrite.json" and "-2" for "x-rewrite-2.json". The two endings cannot overlap, so the
    // length does not go below zero.
    const std::string rest = name.substr(at + 8, name.size() - at - 8 - std::string(REPORT_EXTENSION).size());
    // A lone "-" is turned down: at least one digit must follow it.
    return rest.empty() || (rest.size() > 1 && rest[0] == '-' &&
                            std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

bool html_pages_write(const std::string &dir, HtmlPagesWritten *written, std::string *error, const std::string &key_dir,
                      const std::set<std::string> &this_run)
{
    *written = HtmlPagesWritten{};
    const std::optional<OutputDir> folder = output_folder_of(dir, error);
    if (!folder)
        return false;
    std::vector<std::string> names;
    size_t cut = 0;
    if (!report_names(*folder, &names, &cut, error))
        return false;
    const std::optional<SealKey> key = SealKey::open(key_dir, false, &written->seal_unchecked);
    // An opened key leaves no reason to report, and an empty text is how the index learns that
    // seals were checked.
    if (key)
        written->seal_unchecked.clear();
    std::vector<HtmlIndexRow> rows;
    size_t with_section = 0;
    for (const std::string &name : names) {
        HtmlRefusal refusal;
        // Tested before show_report, so such a report is listed without being opened and gets no
        // page.
        if (html_rewrite_report_name(name)) {
            written->refused.push_back({name, "the report of a --rewrite-failing run, not of a surface test"});
            continue;
        }
        if (std::optional<HtmlIndexRow> row = show_report(*folder, name, key ? &*key : nullptr, &refusal)) {
            // Set before the row is moved into the vector; `row` is not to be used afterwards.
            row->this_run = this_run.count(name) != 0;
            rows.push_back(std::move(*row));
            written->pages += 1;
            with_section += 1;
            // Called after each added row, so at most one section over the limit is held at any
            // time, however many reports the folder has.
            keep_newest_sections(rows, &with_section);
        } else {
            written->refused.push_back(std::move(refusal));
        }
    }
    if (cut != 0)
        written->refused.push_back({std::to_string(cut) + " more reports",
                                    "more than " + std::to_string(HTML_REPORTS_MAX) + " in one folder"});
    // Sorted only now: keep_newest_sections compares start times itself and does not need the rows
    // in order.
    std::stable_sort(rows.begin(), rows.end(), newer);
    const bool ok = unless_out_of_memory(error, [&] {
        return atomic_file_replace(
            *folder, HTML_INDEX_NAME,
            [&](FILE *out) {
                return html_batch_page_put(
                    [out](std::string_view part) {
                        return std::fwrite(part.data(), 1, part.size(), out) == part.size();
                    },
                    folder->path(), rows, written->refused, written->seal_unchecked);
            },
            error);
    });
    // The path is filled in only once the index is in place. After a failure it stays empty, while
    // `pages` still counts the pages already written.
    if (ok)
        written->index = folder->path_of(HTML_INDEX_NAME);
    return ok;
}
