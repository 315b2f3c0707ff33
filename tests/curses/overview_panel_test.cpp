// SPDX-License-Identifier: GPL-2.0-or-later
// The overview panel's layout of the record's cells on its character
// cells: each character the worst class of its run of cells, the cell in
// progress marked on the character that holds it.
#include <gtest/gtest.h>

#include <vector>

#include "overview_panel.h"
#include "record/block_classes.h"

namespace {

struct Shown {
    int worst;
    bool current;
    bool operator==(const Shown &) const = default;
};

std::vector<Shown> shown(const OverviewCells &cells, size_t chars)
{
    std::vector<Shown> out;
    for (const OverviewChar &c : overview_chars(cells, chars))
        out.push_back({c.worst, c.current});
    return out;
}

TEST(OverviewPanel, EachCharacterShowsTheWorstOfItsCellsAndTheCellInProgress)
{
    const int E = CLASS_ERROR, M = CLASS_MISMATCH, S = CLASS_500MS_OR_MORE;
    const struct {
        const char *what;
        std::vector<int8_t> worst;
        size_t current;
        size_t chars;
        std::vector<Shown> expected;
    } cases[] = {
        {"a cell a character", {0, 3, E, -1}, 3, 10, {{0, false}, {3, false}, {E, false}, {-1, true}}},
        {"as many characters as cells", {1, 0, 2}, SIZE_MAX, 3, {{1, false}, {0, false}, {2, false}}},
        {"two cells a character, the last alone", {0, S, 1, 0, M}, 2, 3,
         {{S, false}, {1, true}, {M, false}}},
        {"a failed block among fast ones shows", {0, 0, 0, E, 0, 0, 0, 0}, SIZE_MAX, 2, {{E, false}, {0, false}}},
        {"a done cell beside one not done", {-1, 2, -1, -1}, 0, 2, {{2, true}, {-1, false}}},
        {"no room", {0, 1}, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OverviewCells cells;
        cells.worst = c.worst;
        cells.current = c.current;
        EXPECT_EQ(shown(cells, c.chars), c.expected);
    }
}

TEST(OverviewPanel, CellsPerCharacterIsTheCeilingAndAtLeastOne)
{
    const struct {
        size_t cells, chars, per_char;
    } cases[] = {{0, 10, 1}, {10, 10, 1}, {11, 10, 2}, {4096, 1488, 3}, {4096, 1, 4096}, {5, 0, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(overview_cells_per_char(c.cells, c.chars), c.per_char) << c.cells << " over " << c.chars;
}

}  // namespace
