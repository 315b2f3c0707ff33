// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --picture's input: any bytes as a kept report. The loader gives
// a record or a reason, never a crash or an exception; a record it gives is
// one the picture can be drawn from, within the picture's bounds.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "record/disk_record.h"
#include "record/surface_cells.h"
#include "record/verdict.h"
#include "writers/report_load.h"
#include "writers/report_svg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    auto rec = std::make_unique<DiskRecord>();
    VerdictResult verdict;
    std::string error;
    if (!report_load_text(text, *rec, verdict, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(error.empty());
    FUZZ_CHECK(rec->block_bytes != 0);
    FUZZ_CHECK(rec->surface_cells.cells.size() <= SURFACE_CELLS_MAX);
    const std::string svg = surface_picture_svg(*rec, verdict);
    FUZZ_CHECK(svg.rfind("<?xml", 0) == 0);
    FUZZ_CHECK(svg.size() > 7 && svg.compare(svg.size() - 7, 7, "</svg>\n") == 0);
    return 0;
}
