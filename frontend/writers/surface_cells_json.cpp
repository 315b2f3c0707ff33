// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/surface_cells_json.h"

#include <cinttypes>

#include "record/block_classes.h"

namespace {

// The class whose legend label is `label`, or -1.
int class_of_label(const std::string &label)
{
    // The reverse of block_class_label, which the writer uses, so a class survives writing and
    // reading as long as the labels differ from each other.
    for (int c = 0; c < BLOCK_CLASSES; ++c)
        if (label == block_class_label(c))
            return c;
    return -1;
}

bool cell_from_json(const nlohmann::json &j, SurfaceCell &cell)
{
    if (!j.is_array() || j.size() != 5)
        return false;
    // Element 1 is left out because it is a label or null and is checked further down. The library
    // keeps negative and fractional numbers as other types, so this test refuses them before get
    // could convert them.
    for (const size_t i : {0, 2, 3, 4})
        if (!j[i].is_number_unsigned())
            return false;
    cell.blocks_done = j[0].get<uint64_t>();
    cell.failed_blocks = j[2].get<uint64_t>();
    cell.median_us = j[3].get<uint64_t>();
    cell.max_us = j[4].get<uint64_t>();
    // Null and a count of 0 belong together: a cell with no block done has no worst class, and one
    // with blocks done must name a known one. So [0,null,0,0,0] passes, while [5,null,0,0,0] is
    // refused.
    if (j[1].is_null()) {
        cell.worst_class = -1;
        return cell.blocks_done == 0;
    }
    if (!j[1].is_string())
        return false;
    cell.worst_class = class_of_label(j[1].get<std::string>());
    return cell.worst_class >= 0 && cell.blocks_done != 0;
}

}  // namespace

bool surface_cells_write(FILE *out, const SurfaceCells &cells)
{
    if (std::fprintf(out, "\"cell_blocks\":%" PRIu64 ",\"cells\":[", cells.blocks_per_cell) < 0)
        return false;
    for (size_t i = 0; i < cells.cells.size(); ++i) {
        const SurfaceCell &cell = cells.cells[i];
        // The labels are plain ASCII without quotes or backslashes.
        const std::string worst =
            cell.worst_class < 0 ? "null" : std::string("\"") + block_class_label(cell.worst_class) + "\"";
        // The order of the values must match the indexes in cell_from_json. The comma is put
        // before each cell but the first, so an empty list gives "[]".
        if (std::fprintf(out, "%s[%" PRIu64 ",%s,%" PRIu64 ",%" PRIu64 ",%" PRIu64 "]", i == 0 ? "" : ",",
                         cell.blocks_done, worst.c_str(), cell.failed_blocks, cell.median_us, cell.max_us) < 0)
            return false;
    }
    return std::fputc(']', out) != EOF;
}

bool surface_cells_from_json(const nlohmann::json &report, uint64_t first_block, uint64_t blocks_total,
                             SurfaceCells &cells, std::string *error)
{
    const auto cell_blocks = report.find("cell_blocks");
    const auto list = report.find("cells");
    if (cell_blocks == report.end() || list == report.end()) {
        *error = "the report has no \"cells\" (written by a vardo without the surface picture)";
        return false;
    }
    if (!cell_blocks->is_number_unsigned() || cell_blocks->get<uint64_t>() == 0 || !list->is_array()) {
        *error = "\"cell_blocks\" or \"cells\" is not what a report holds";
        return false;
    }
    // Known not to be 0 from the test above, which the two divisions below depend on.
    const uint64_t per_cell = cell_blocks->get<uint64_t>();
    // Rounds up without adding first, which could overflow: 10 blocks at 4 per cell give 2 + 1 = 3
    // cells, 8 blocks give 2 + 0.
    const uint64_t expected = blocks_total / per_cell + (blocks_total % per_cell != 0);
    if (list->size() != expected || expected > SURFACE_CELLS_MAX) {
        *error = "\"cells\" has " + std::to_string(list->size()) + " cells, the range " + std::to_string(expected);
        return false;
    }
    // The caller's cells are replaced only after the list as a whole fits the range. A bad cell
    // found later leaves them partly filled, so they count only after true.
    cells = SurfaceCells{};
    cells.first_block = first_block;
    cells.blocks_total = blocks_total;
    cells.blocks_per_cell = per_cell;
    cells.cells.resize(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        if (!cell_from_json((*list)[i], cells.cells[i])) {
            *error = "cells[" + std::to_string(i) +
                     "] is not [blocks_done, class, failed_blocks, median_us, max_us]";
            return false;
        }
    }
    return true;
}
