// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/picture_command.h"

#include <memory>

#include "writers/report_files.h"
#include "writers/report_load.h"
#include "writers/report_svg.h"
#include "base/terminal_text.h"

int picture_command(const std::string &report_path, const std::string &svg_path, FILE *err)
{
    auto rec = std::make_unique<DiskRecord>();
    VerdictResult verdict;
    std::string error;
    if (!report_load(report_path, *rec, verdict, &error)) {
        std::fprintf(err, "vardo-cli: %s\n", terminal_safe(error).c_str());
        return 1;
    }
    const std::string svg = surface_picture_svg(*rec, verdict);
    const bool written = report_file_write(
        svg_path, [&](FILE *out) { return std::fwrite(svg.data(), 1, svg.size(), out) == svg.size(); }, &error);
    if (!written) {
        std::fprintf(err, "vardo-cli: %s\n", terminal_safe(error).c_str());
        return 1;
    }
    return 0;
}
