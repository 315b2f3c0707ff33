// SPDX-License-Identifier: GPL-2.0-or-later
// The surface cells in the JSON report, compact: "cell_blocks" (blocks per
// cell, the last cell may hold fewer) and "cells", one array per cell in
// disk order, [blocks_done, worst class label or null, failed_blocks,
// median_us, max_us]; and read back from it.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "record/surface_cells.h"

// Writes the two keys as the members of an object's text,
// "cell_blocks":N,"cells":[...], as a compact dump of them would; false on
// a write error. Streamed, not made into a JSON value first: that value
// would be the largest of the report, and a value of the JSON library
// takes memory even to be freed, which must not fail when the memory has
// run out.
bool surface_cells_write(FILE *out, const SurfaceCells &cells);

// The cells of a report whose range is [first_block, first_block +
// blocks_total); false with the reason in *error when the report has none or
// they do not fit the range.
bool surface_cells_from_json(const nlohmann::json &report, uint64_t first_block, uint64_t blocks_total,
                             SurfaceCells &cells, std::string *error);
