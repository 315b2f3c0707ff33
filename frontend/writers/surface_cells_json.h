// SPDX-License-Identifier: GPL-2.0-or-later
// The surface cells in the JSON report, compact: "cell_blocks" (blocks per
// cell, the last cell may hold fewer) and "cells", one array per cell in
// disk order, [blocks_done, worst class label or null, failed_blocks,
// median_us, max_us]; and read back from it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "record/surface_cells.h"

// Adds "cell_blocks" and "cells" to a report object.
void surface_cells_to_json(const SurfaceCells &cells, nlohmann::ordered_json &report);

// The cells of a report whose range is [first_block, first_block +
// blocks_total); false with the reason in *error when the report has none or
// they do not fit the range.
bool surface_cells_from_json(const nlohmann::json &report, uint64_t first_block, uint64_t blocks_total,
                             SurfaceCells &cells, std::string *error);
