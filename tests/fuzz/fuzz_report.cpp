// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --picture's and --html's input: any bytes as a kept report. The
// loader gives a record or a reason, never a crash or an exception; a record
// it gives is one the picture and the disk's page can be drawn from, within
// the picture's bounds, with no markup of the report's own on the page.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "record/disk_record.h"
#include "record/surface_cells.h"
#include "record/verdict.h"
#include "base/atomic_file.h"
#include "writers/html_disk_page.h"
#include "writers/report_details.h"
#include "writers/report_load.h"
#include "writers/report_svg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fmemopen refuses an empty buffer; one NUL byte is no JSON either.
    std::string text = size == 0 ? std::string(1, '\0') : std::string(reinterpret_cast<const char *>(data), size);
    auto shown = std::make_unique<ShownReport>();
    DiskRecord *rec = &shown->rec;
    VerdictResult &verdict = shown->verdict;
    std::string error;
    std::unique_ptr<FILE, FileCloser> in(fmemopen(text.data(), text.size(), "rb"));
    FUZZ_CHECK(in != nullptr);
    if (!report_load_stream(in.get(), *rec, verdict, &error, {}, &shown->details)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(error.empty());
    FUZZ_CHECK(rec->block_bytes != 0);
    FUZZ_CHECK(rec->surface_cells.cells.size() <= SURFACE_CELLS_MAX);
    const std::string svg = surface_picture_svg(*rec, verdict);
    FUZZ_CHECK(svg.rfind("<?xml", 0) == 0);
    FUZZ_CHECK(svg.size() > 7 && svg.compare(svg.size() - 7, 7, "</svg>\n") == 0);
    shown->page = "p.html";
    shown->anchor = 'p';
    const std::string page = html_disk_page(*shown, "index.html");
    // The page's own sorting script is the only one; nothing of the
    // report's text opens an element.
    size_t scripts = 0;
    for (size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1))
        ++scripts;
    FUZZ_CHECK(scripts == 1);
    FUZZ_CHECK(page.size() > 8 && page.compare(page.size() - 8, 8, "</html>\n") == 0);
    return 0;
}
