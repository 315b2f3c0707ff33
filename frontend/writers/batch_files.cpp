// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/batch_files.h"

#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/held_folders.h"

namespace {

using nlohmann::ordered_json;

// Stems tried before giving up: batches that start in the same second are
// few; a folder full of a stem's names is a fault.
constexpr int STEM_SUFFIXES_MAX = 1000;

// A default-constructed ordered_json is null, so an empty text keeps its key in the object with
// null as its value.
ordered_json text_or_null(const std::string &text) { return text.empty() ? ordered_json() : ordered_json(text); }

template <typename T>
ordered_json value_or_null(const std::optional<T> &value)
{
    return value ? ordered_json(*value) : ordered_json();
}

// "model and size", "size" (no model known), "" when it was not compared.
std::string compared_by(const BatchRow &row)
{
    // Without a rate, or with a reason in not_compared, the result is "", which disk_json writes
    // as null and csv_row as an empty field.
    if (!row.bytes_per_second || !row.not_compared.empty())
        return "";
    return row.by_size ? "size" : "model and size";
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// keys in the file. Each key is set for every disk, with null where there is no value.
ordered_json disk_json(const BatchRow &row)
{
    // The rate decides whether the block counts mean anything: without one they are null, so a 0
    // in the file is a real count.
    const bool tested = row.bytes_per_second.has_value();
    ordered_json j;
    j["device"] = row.device;
    j["model"] = text_or_null(row.model);
    j["serial"] = value_or_null(row.serial);
    j["wwn"] = value_or_null(row.wwn);
    // A capacity of 0 is written as null, not as a size.
    j["capacity_bytes"] = row.capacity_bytes != 0 ? ordered_json(row.capacity_bytes) : ordered_json();
    j["verdict"] = row.verdict;
    j["bytes_per_second"] = value_or_null(row.bytes_per_second);
    j["slow_blocks"] = tested ? ordered_json(row.slow_blocks) : ordered_json();
    j["failing_blocks"] = tested ? ordered_json(row.failing_blocks) : ordered_json();
    j["slower_than_batch"] = row.slower_than_batch;
    j["compared_by"] = text_or_null(compared_by(row));
    j["not_compared"] = text_or_null(row.not_compared);
    j["report"] = text_or_null(row.report);
    j["not_tested"] = text_or_null(row.not_tested);
    return j;
}

// A quote inside a quoted field is doubled: a"b,c becomes "a""b,c".
std::string csv_field(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// A text field that a spreadsheet would run as a formula is kept as text.
std::string csv_text(const std::string &text)
{
    // Only the first character counts. The ' is added before csv_field sees the text, so it ends
    // up inside any quotes: =1,2 becomes "'=1,2".
    const bool formula = !text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos;
    return csv_field(formula ? "'" + text : text);
}

// Joins the fields as they are, so text must have gone through csv_text or csv_field before.
std::string csv_line(const std::vector<std::string> &fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i == 0 ? "" : ",") + fields[i];
    return line + "\r\n";
}

// The fields stand in the order of the header line in batch_csv_text; a column added or moved here
// must change there too.
std::string csv_row(const BatchRow &row)
{
    const bool tested = row.bytes_per_second.has_value();
    // Stays empty for a disk without a rate. %.0f rounds to whole bytes and prints no decimal
    // point, whose character could depend on the locale.
    char rate[32] = "";
    if (tested)
        std::snprintf(rate, sizeof rate, "%.0f", *row.bytes_per_second);
    return csv_line({csv_text(row.device), csv_text(row.model), csv_text(row.serial.value_or("")),
                     csv_text(row.wwn.value_or("")), row.capacity_bytes != 0 ? std::to_string(row.capacity_bytes) : "",
                     csv_text(row.verdict), rate, tested ? std::to_string(row.slow_blocks) : "",
                     tested ? std::to_string(row.failing_blocks) : "", row.slower_than_batch ? "yes" : "no",
                     csv_text(compared_by(row)), csv_text(row.not_compared), csv_text(row.report),
                     csv_text(row.not_tested)});
}

// The body holds a reference, not a copy: the text must outlive every use of the returned
// FileBody, so never pass a temporary. A short write makes it return false.
FileBody text_body(const std::string &text)
{
    return [&text](FILE *out) { return std::fwrite(text.data(), 1, text.size(), out) == text.size(); };
}

}  // namespace

std::string batch_json_text(const std::vector<BatchRow> &rows, const std::string &test)
{
    ordered_json j;
    j["batch_version"] = 1;
    j["test"] = test;
    // Set to an array before the loop so that a batch without rows gives [] and not null.
    j["disks"] = ordered_json::array();
    for (const BatchRow &row : rows)
        j["disks"].push_back(disk_json(row));
    // Device-supplied text that is not UTF-8 is replaced, never a reason
    // to lose the file.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string batch_csv_text(const std::vector<BatchRow> &rows)
{
    std::string text = csv_line({"device", "model", "serial", "wwn", "capacity_bytes", "verdict", "bytes_per_second",
                                 "slow_blocks", "failing_blocks", "slower_than_batch", "compared_by", "not_compared",
                                 "report", "not_tested"});
    for (const BatchRow &row : rows)
        text += csv_row(row);
    return text;
}

std::string batch_file_stem(const timespec &started)
{
    tm utc{};
    // Only whole seconds go into the name, so two batches started in the same second get the same
    // stem; batch_files_write then tells them apart by a suffix.
    gmtime_r(&started.tv_sec, &utc);
    char when[32];
    strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
    return std::string("batch-") + when;
}

// written may be null, but error may not: it is written through without a check when the suffixes
// run out.
bool batch_files_write(const std::string &dir, const std::string &stem, const std::vector<BatchRow> &rows,
                       const std::string &test, BatchFiles *written, std::string *error)
{
    const std::optional<OutputDir> folder = output_folder_of(dir, error);
    if (!folder)
        return false;
    const std::string json = batch_json_text(rows, test);
    const std::string csv = batch_csv_text(rows);
    for (int n = 1; n <= STEM_SUFFIXES_MAX; ++n) {
        // The first try is the bare stem, then STEM-2 up to STEM-1000. One taken name rules out
        // the suffix for both files, so a table and its JSON share a stem.
        const std::string base = n == 1 ? stem : stem + "-" + std::to_string(n);
        if (output_name_taken(*folder, base + ".json") || output_name_taken(*folder, base + ".csv"))
            continue;
        // The table first: the JSON, whose name is taken last, is there
        // only beside its table.
        switch (atomic_files_create(*folder, {{base + ".csv", text_body(csv)}, {base + ".json", text_body(json)}},
                                    error)) {
        case CreateResult::written:
            if (written != nullptr)
                *written = {folder->path_of(base + ".json"), folder->path_of(base + ".csv")};
            return true;
        // A name can be taken between the look above and the creation; the continue then moves the
        // for loop on to the next suffix.
        case CreateResult::taken:
            continue;
        // Any other failure ends the search, without trying further names.
        case CreateResult::failed:
            return false;
        }
    }
    *error = folder->path_of(stem) + ": " + std::to_string(STEM_SUFFIXES_MAX) + " batches of that name already";
    return false;
}
