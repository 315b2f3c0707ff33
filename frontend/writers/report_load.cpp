// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/report_load.h"

#include <errno.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "writers/report_json.h"
#include "writers/surface_cells_json.h"
#include "base/errno_text.h"

namespace {

using nlohmann::json;

constexpr uint64_t SECTOR_BYTES = 512;

// Reads typed values out of the report, keeping the first thing that was
// missing or of another type.
class Fields {
public:
    explicit Fields(std::string *error) : error_(error) {}

    const json *at(const json &object, const char *key)
    {
        if (!object.is_object() || !object.contains(key)) {
            fail(std::string("no \"") + key + "\"");
            return nullptr;
        }
        return &object.at(key);
    }
    uint64_t count(const json &object, const char *key)
    {
        const json *j = at(object, key);
        if (j == nullptr || !j->is_number_unsigned())
            return fail(std::string("\"") + key + "\" is not a count"), 0;
        return j->get<uint64_t>();
    }
    double number(const json &object, const char *key)
    {
        const json *j = at(object, key);
        if (j == nullptr || !j->is_number())
            return fail(std::string("\"") + key + "\" is not a number"), 0;
        return j->get<double>();
    }
    bool boolean(const json &object, const char *key)
    {
        const json *j = at(object, key);
        if (j == nullptr || !j->is_boolean())
            return fail(std::string("\"") + key + "\" is not true or false"), false;
        return j->get<bool>();
    }
    std::string text(const json &object, const char *key)
    {
        const json *j = at(object, key);
        if (j == nullptr || !j->is_string())
            return fail(std::string("\"") + key + "\" is not a string"), "";
        return j->get<std::string>();
    }
    std::optional<std::string> text_or_null(const json &object, const char *key)
    {
        const json *j = at(object, key);
        if (j != nullptr && j->is_null())
            return std::nullopt;
        return text(object, key);
    }
    timespec utc_time(const json &object, const char *key)
    {
        const std::string iso = text(object, key);
        tm utc{};
        const char *end = strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
        if (ok() && (end == nullptr || *end != '\0'))
            fail(std::string("\"") + key + "\" is not a UTC time");
        return {timegm(&utc), 0};
    }
    void fail(const std::string &reason)
    {
        if (error_->empty())
            *error_ = reason;
    }
    bool ok() const { return error_->empty(); }

private:
    std::string *error_;
};

void load_device(Fields &f, const json &report, RecordDevice &dev)
{
    const json *device = f.at(report, "device");
    if (device == nullptr)
        return;
    dev.path = f.text(*device, "path");
    dev.name = f.text(*device, "name");
    dev.model = f.text_or_null(*device, "model").value_or("");
    dev.serial = f.text_or_null(*device, "serial");
    dev.capacity_bytes = f.count(*device, "capacity_bytes");
    dev.logical_sector_bytes = static_cast<uint32_t>(f.count(*device, "logical_sector_bytes"));
    if (device->contains("wwn"))
        dev.wwn = f.text_or_null(*device, "wwn");
}

void load_range(Fields &f, const json &report, DiskRecord &rec)
{
    rec.block_bytes = f.count(report, "block_bytes");
    const json *range = f.at(report, "range");
    if (range == nullptr || rec.block_bytes == 0)
        return f.fail("no range or no block size");
    rec.blocks_total = f.count(report, "blocks_total");
    rec.first_block = f.count(*range, "first_lba") * SECTOR_BYTES / rec.block_bytes;
    const uint64_t last_lba = f.count(*range, "last_lba");
    rec.end_bytes = rec.blocks_total == 0 ? rec.first_block * rec.block_bytes : (last_lba + 1) * SECTOR_BYTES;
}

void load_figures(Fields &f, const json &report, DiskRecord &rec)
{
    rec.blocks_done = f.count(report, "blocks_done");
    rec.interrupted = f.boolean(report, "interrupted");
    rec.started = f.utc_time(report, "started");
    rec.finished = f.utc_time(report, "finished");
    rec.seconds = f.number(report, "seconds");
    // Before version 2 the time was the test's own pass only.
    rec.pass_seconds = report.contains("pass_seconds") ? f.number(report, "pass_seconds") : rec.seconds;
    const json *classes = f.at(report, "classes");
    for (int c = 0; classes != nullptr && c < BLOCK_CLASSES; ++c)
        if (classes->contains(block_class_label(c)))  // "mismatch" only where a verify pass counts it
            rec.class_counts[c] = f.count(*classes, block_class_label(c));
    const json *slowest = f.at(report, "slowest");
    for (size_t i = 0; slowest != nullptr && slowest->is_array() && i < slowest->size(); ++i)
        rec.slowest.push_back({f.count((*slowest)[i], "offset") / rec.block_bytes, f.count((*slowest)[i], "us")});
}

// The read-back's figures, as far as the picture shows them.
void load_verify(Fields &f, const json &report, DiskRecord &rec)
{
    auto it = report.find("verify");
    if (it == report.end() || it->is_null())
        return;
    const json &verify = *it;
    rec.verify = true;
    rec.verify_blocks_done = f.count(verify, "blocks_done");
    rec.verify_verified = f.count(verify, "verified");
    rec.verify_unreadable = f.count(verify, "unreadable");
    rec.verify_seconds = f.number(verify, "seconds");
    rec.verify_interrupted = f.boolean(verify, "interrupted");
    rec.verify_ran = !(rec.verify_interrupted && rec.verify_blocks_done == 0);
    const json *wrap = f.at(verify, "wrap");
    if (wrap != nullptr && wrap->is_object() && rec.block_bytes != 0)
        rec.wrap = WrapFinding{f.count(*wrap, "written_offset") / rec.block_bytes,
                               f.count(*wrap, "appears_at_offset") / rec.block_bytes,
                               f.count(*wrap, "fake_from_offset") / rec.block_bytes, f.count(*wrap, "fake_blocks")};
}

void load_errors(Fields &f, const json &report, DiskRecord &rec)
{
    const json *errors = f.at(report, "errors");
    if (errors == nullptr || !errors->is_array())
        return f.fail("\"errors\" is not a list");
    for (const json &entry : *errors) {
        if (entry.is_object() && entry.value("kind", "io") != "io")
            continue;  // a verify pass's mismatch is not a failed transfer
        const uint64_t block = f.count(entry, "offset") / rec.block_bytes;
        const int err = entry.contains("errno") && entry["errno"].is_number_integer() ? entry["errno"].get<int>() : 0;
        const bool read_back = entry.is_object() && entry.value("phase", "") == "read_back";
        if (!rec.failures.empty()) {
            FailedRun &last = rec.failures.back();
            if (last.err == err && last.read_back == read_back && last.first_block + last.blocks == block) {
                last.blocks += 1;
                continue;
            }
        }
        rec.failures.push_back({block, 1, err, read_back});
    }
}

void load_verdict(Fields &f, const json &report, VerdictResult &verdict)
{
    const std::string name = f.text(report, "verdict");
    bool known = false;
    for (const Verdict v : {Verdict::healthy, Verdict::weak, Verdict::failing, Verdict::interrupted})
        if (name == verdict_name(v)) {
            verdict.verdict = v;
            known = true;
        }
    if (f.ok() && !known)
        f.fail("\"verdict\" is not a verdict");
    const json *reasons = f.at(report, "reasons");
    verdict.reasons.clear();
    for (size_t i = 0; reasons != nullptr && reasons->is_array() && i < reasons->size(); ++i) {
        if (!(*reasons)[i].is_string())
            return f.fail("\"reasons\" holds other things than sentences");
        verdict.reasons.push_back((*reasons)[i].get<std::string>());
    }
}

}  // namespace

bool report_load_text(const std::string &text, DiskRecord &rec, VerdictResult &verdict, std::string *error)
{
    error->clear();
    json report;
    try {
        report = json::parse(text);
    } catch (const json::parse_error &e) {
        *error = std::string("not JSON: ") + e.what();
        return false;
    }
    const bool known_version = report.is_object() && report.contains("report_version") &&
                               report["report_version"].is_number_unsigned() &&
                               report["report_version"].get<uint64_t>() >= REPORT_VERSION_OLDEST_READ &&
                               report["report_version"].get<uint64_t>() <= REPORT_VERSION;
    if (!known_version) {
        *error = "not a vardo report of report_version " + std::to_string(REPORT_VERSION_OLDEST_READ) + " to " +
                 std::to_string(REPORT_VERSION);
        return false;
    }
    Fields f(error);
    try {
        load_device(f, report, rec.device);
        rec.test = f.text(report, "test");
        load_range(f, report, rec);
        load_figures(f, report, rec);
        load_verify(f, report, rec);
        load_errors(f, report, rec);
        load_verdict(f, report, verdict);
    } catch (const json::exception &e) {
        f.fail(e.what());
    }
    if (!f.ok())
        return false;
    return surface_cells_from_json(report, rec.first_block, rec.blocks_total, rec.surface_cells, error);
}

bool report_load(const std::string &path, DiskRecord &rec, VerdictResult &verdict, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = errno_text(path, errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        *error = errno_text(path, errno);
        return false;
    }
    if (!report_load_text(text.str(), rec, verdict, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}
