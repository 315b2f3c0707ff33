// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/batch_table.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/terminal_text.h"

namespace {

// Sizes the cells, the header and the widths alike; a new column also needs its place in cells_of
// and in the header of batch_table_text.
constexpr size_t COLUMNS = 6;
using Cells = std::array<std::string, COLUMNS>;

Cells cells_of(const BatchRow &row)
{
    // The dash stays for a disk without a rate. A megabyte is 10^6 bytes here: 187654321 bytes per
    // second prints as 187.7.
    char rate[32] = "-";
    if (row.bytes_per_second)
        std::snprintf(rate, sizeof rate, "%.1f", *row.bytes_per_second / 1e6);
    const bool tested = row.bytes_per_second.has_value();
    return {terminal_safe(row.device), row.serial ? terminal_safe(*row.serial) : "-", row.verdict, rate,
            tested ? std::to_string(row.slow_blocks) : "-", tested ? std::to_string(row.failing_blocks) : "-"};
}

// Text columns to the left, figures to the right.
std::string line_of(const Cells &cells, const std::array<size_t, COLUMNS> &widths)
{
    std::string line;
    for (size_t c = 0; c < COLUMNS; ++c) {
        // Each width must be at least its cell's size, or the unsigned subtraction wraps to a huge
        // pad; batch_table_text takes the maxima first.
        const std::string pad(widths[c] - cells[c].size(), ' ');
        line += "  " + (c < 3 ? cells[c] + pad : pad + cells[c]);
    }
    return line;
}

// One note a row, the first that applies: a slower disk compared by size has both facts in a
// single note.
std::string note_of(const BatchRow &row)
{
    if (row.slower_than_batch)
        return row.by_size ? "slower than its batch (by size: no model known)" : "slower than its batch";
    if (!row.not_compared.empty())
        return "not compared: " + row.not_compared;
    if (row.by_size && row.bytes_per_second)
        return "compared by size: no model known";
    return "";
}

}  // namespace

std::string batch_table_text(const std::vector<BatchRow> &rows)
{
    const Cells header = {"DEVICE", "SERIAL", "VERDICT", "MB/s", "SLOW", "FAILING"};
    std::vector<Cells> body;
    // The widths need every row, so all cells are built before the first line is laid out.
    std::array<size_t, COLUMNS> widths{};
    for (size_t c = 0; c < COLUMNS; ++c)
        widths[c] = header[c].size();
    for (const BatchRow &row : rows) {
        body.push_back(cells_of(row));
        for (size_t c = 0; c < COLUMNS; ++c)
            widths[c] = std::max(widths[c], body.back()[c].size());
    }
    std::string text = "Batch:\n" + line_of(header, widths) + "\n";
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string line = line_of(body[r], widths);
        const std::string note = note_of(rows[r]);
        // All lines are padded to the same width, so the notes start in one column.
        if (!note.empty())
            line += "  " + note;
        text += line + "\n";
    }
    return text;
}
