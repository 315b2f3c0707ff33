// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/picture_command.h"

#include <sys/stat.h>

#include <memory>
#include <optional>

#include "base/atomic_file.h"
#include "base/terminal_text.h"
#include "writers/report_load.h"
#include "writers/report_svg.h"

namespace {

// Redraws the surface picture of a saved report as an SVG file. The report is loaded first, then
// the output path is split and its folder opened, so that the target can be compared with the
// report before anything is written. The picture is built in memory and handed to the atomic
// replace. Each failing step prints its reason and ends with status 1.
int refuse(FILE *err, const std::string &error)
{
    std::fprintf(err, "vardo-cli: %s\n", terminal_safe(error).c_str());
    return 1;
}

// OUT may not be the report itself (or a hard link of it): the report
// would be lost for its picture.
bool is_the_report(const OutputDir &dir, const std::string &name, const FileIdentity &report)
{
    struct stat st{};
    // The entry itself is looked at, so a symlink to the report does not match here. A name that
    // does not exist yet fails the call and counts as not the report.
    return fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == report.dev &&
           st.st_ino == report.ino;
}

}  // namespace

int picture_command(const std::string &report_path, const std::string &svg_path, FILE *err)
{
    auto rec = std::make_unique<DiskRecord>();
    VerdictResult verdict;
    FileIdentity report{};
    std::string error, dir_path, name;
    if (!report_load(report_path, *rec, verdict, &error, &report))
        return refuse(err, error);
    if (!split_file_path(svg_path, &dir_path, &name, &error))
        return refuse(err, error);
    const std::optional<OutputDir> dir = OutputDir::open(dir_path, &error);
    if (!dir)
        return refuse(err, error);
    if (is_the_report(*dir, name, report))
        return refuse(err, svg_path + ": the report itself; not replaced by its picture");
    const std::string svg = surface_picture_svg(*rec, verdict);
    const bool written = atomic_file_replace(
        *dir, name, [&](FILE *out) { return std::fwrite(svg.data(), 1, svg.size(), out) == svg.size(); }, &error);
    if (!written)
        return refuse(err, error);
    return 0;
}
