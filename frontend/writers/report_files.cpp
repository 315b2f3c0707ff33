// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/report_files.h"

#include <time.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "base/atomic_file.h"
#include "base/out_of_memory.h"
#include "base/held_folders.h"
#include "writers/badblocks_list.h"
#include "writers/report_json.h"
#include "writers/report_svg.h"

namespace {

// Suffixes tried before giving up on a stem: runs that start in the same
// second on one disk are few; a folder full of a stem's names is a fault.
constexpr int STEM_SUFFIXES_MAX = 1000;
constexpr const char *REPORT_EXTENSIONS[] = {".json", ".badblocks", ".partial.badblocks", ".svg"};

bool name_char_is_safe(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

std::vector<NewFile> report_set(const std::string &base, const DiskRecord &rec, const VerdictResult &verdict,
                                uint64_t fs_block_bytes, const SealKey *seal)
{
    // In the order the names are taken: the list and the picture are there
    // once the report is, and the first name taken claims the stem.
    // A list of a test that stopped short names only what it reached: fed
    // to mke2fs -l as a whole disk's it would vouch for the rest.
    const char *list = record_complete(rec) ? ".badblocks" : ".partial.badblocks";
    return {
        {base + list, [&rec, fs_block_bytes](FILE *out) { return badblocks_write(out, rec, fs_block_bytes); }},
        {base + ".svg",
         [&rec, &verdict](FILE *out) {
             const std::string svg = surface_picture_svg(rec, verdict);
             return std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
         }},
        {base + ".json",
         [&rec, &verdict, seal](FILE *out) {
             return report_json_write_sealed(out, rec, verdict, seal) && std::fputc('\n', out) != EOF;
         }},
    };
}

}  // namespace

bool report_dir_usable(const std::string &dir, std::string *error)
{
    *error = output_dir_problem(dir);
    return error->empty();
}

std::string report_file_name_part(const std::string &name)
{
    std::string safe;
    for (char c : name)
        safe += name_char_is_safe(c) ? c : '_';
    // Never a name of its own ("", ".", "..") nor a hidden one.
    if (safe.empty() || safe[0] == '.')
        safe = "_" + safe;
    return safe;
}

std::string report_file_stem(const DiskRecord &rec)
{
    tm utc{};
    gmtime_r(&rec.started.tv_sec, &utc);
    char when[32];
    strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
    return report_file_name_part(rec.device.name) + "-" + when + "-" + report_file_name_part(rec.test);
}

namespace {

ReportFiles files_at(const OutputDir &folder, const std::string &base, const DiskRecord &rec)
{
    return {folder.path_of(base), folder.path_of(base + ".json"),
            folder.path_of(base + (record_complete(rec) ? ".badblocks" : ".partial.badblocks")),
            folder.path_of(base + ".svg")};
}

// The first free stem of the record's in the folder, taken by creating
// `files_of(base)` there (the report's whole set, or a checkpoint's report
// alone); its base name in *base.
bool create_under_free_stem(const OutputDir &folder, const DiskRecord &rec,
                            const std::function<std::vector<NewFile>(const std::string &)> &files_of,
                            std::string *base, std::string *error)
{
    const std::string stem = report_file_stem(rec);
    for (int n = 1; n <= STEM_SUFFIXES_MAX; ++n) {
        const std::string candidate = n == 1 ? stem : stem + "-" + std::to_string(n);
        // A stem of which any file is there is another run's, even when the
        // others were removed since.
        if (std::any_of(std::begin(REPORT_EXTENSIONS), std::end(REPORT_EXTENSIONS),
                        [&](const char *extension) { return output_name_taken(folder, candidate + extension); }))
            continue;
        switch (atomic_files_create(folder, files_of(candidate), error)) {
        case CreateResult::written:
            *base = candidate;
            return true;
        case CreateResult::taken:
            continue;  // another run took the stem in the meantime
        case CreateResult::failed:
            return false;
        }
    }
    *error = folder.path_of(stem) + ": " + std::to_string(STEM_SUFFIXES_MAX) + " reports of that name already";
    return false;
}

FileBody json_body(const DiskRecord &rec, const VerdictResult &verdict, const SealKey *seal)
{
    return [&rec, &verdict, seal](FILE *out) {
        return report_json_write_sealed(out, rec, verdict, seal) && std::fputc('\n', out) != EOF;
    };
}

}  // namespace

bool report_files_write(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                        uint64_t fs_block_bytes, ReportFiles *written, std::string *error, const SealKey *seal)
{
    const std::optional<OutputDir> folder = output_folder_of(dir, error);
    if (!folder)
        return false;
    std::string base;
    const auto whole_set = [&](const std::string &b) { return report_set(b, rec, verdict, fs_block_bytes, seal); };
    if (!create_under_free_stem(*folder, rec, whole_set, &base, error))
        return false;
    if (written != nullptr)
        *written = files_at(*folder, base, rec);
    return true;
}

bool report_checkpoint_write(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                             ReportCheckpoint *checkpoint, std::string *error, const SealKey *seal)
{
    const std::optional<OutputDir> folder = output_folder_of(dir, error);
    if (!folder)
        return false;
    if (!checkpoint->base_name.empty())
        return atomic_file_replace(*folder, checkpoint->base_name + ".json", json_body(rec, verdict, seal), error);
    const auto report_alone = [&](const std::string &b) { return std::vector<NewFile>{{b + ".json", json_body(rec, verdict, seal)}}; };
    std::string base;
    if (!create_under_free_stem(*folder, rec, report_alone, &base, error))
        return false;
    checkpoint->base_name = base;
    return true;
}

bool report_files_rewrite_verdict(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                                  const std::string &base_name, std::string *error, const SealKey *seal)
{
    // Out of memory, the files stay as they were.
    return unless_out_of_memory(error, [&] {
        const std::optional<OutputDir> folder = output_folder_of(dir, error);
        if (!folder)
            return false;
        // The picture first: a report is never newer than the picture beside it.
        const std::vector<NewFile> set = report_set(base_name, rec, verdict, FS_BLOCK_BYTES_DEFAULT, seal);
        for (size_t i = 1; i < set.size(); ++i)
            if (!atomic_file_replace(*folder, set[i].name, set[i].body, error))
                return false;
        return true;
    });
}

bool report_files_write_over_checkpoint(const std::string &dir, const DiskRecord &rec,
                                        const VerdictResult &verdict, uint64_t fs_block_bytes,
                                        const ReportCheckpoint &checkpoint, ReportFiles *written,
                                        std::string *error, const SealKey *seal)
{
    if (checkpoint.base_name.empty())
        return report_files_write(dir, rec, verdict, fs_block_bytes, written, error, seal);
    const std::optional<OutputDir> folder = output_folder_of(dir, error);
    if (!folder)
        return false;
    // The list and the picture are new names beside the checkpoint (never
    // over a file someone else put there), then the report replaces it.
    std::vector<NewFile> beside = report_set(checkpoint.base_name, rec, verdict, fs_block_bytes, seal);
    beside.pop_back();
    switch (atomic_files_create(*folder, beside, error)) {
    case CreateResult::written:
        break;
    case CreateResult::taken:
        *error = folder->path_of(checkpoint.base_name) + ": a list or picture of that name is there already";
        return false;
    case CreateResult::failed:
        return false;
    }
    if (!atomic_file_replace(*folder, checkpoint.base_name + ".json", json_body(rec, verdict, seal), error))
        return false;
    if (written != nullptr)
        *written = files_at(*folder, checkpoint.base_name, rec);
    return true;
}
