// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/disk_list_output.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "disks/sysfs_read.h"
#include "base/terminal_text.h"

namespace {

// Turns a disk inventory into text and writes it out. disk_list_command takes the inventory first
// and stops on its error, so out gets nothing unless the list could be built. For a table, each
// disk becomes a row of ready cells, which are measured together and then padded; for JSON, each
// disk becomes one object and the escaping is left to the dump. Unknown values travel as empty
// optionals and end as "-" in a cell or null in JSON.
const char *yes_no(const std::optional<bool> &flag)
{
    if (!flag)
        return "-";
    return *flag ? "yes" : "no";
}

std::string shown_text(const std::optional<std::string> &text)
{
    return text ? terminal_safe(trim_trailing_blanks(*text)) : "-";
}

std::string sector_sizes(const DiskInfo &disk)
{
    // Each half falls back on its own: a logical size of 512 with no physical size gives "512/-".
    const auto shown = [](const std::optional<uint32_t> &bytes) {
        return bytes ? std::to_string(*bytes) : std::string("-");
    };
    return shown(disk.logical_sector_bytes) + "/" + shown(disk.physical_sector_bytes);
}

// Columns are aligned on characters, not bytes: UTF-8 continuation bytes
// take no room.
size_t display_width(const std::string &text)
{
    size_t width = 0;
    // A UTF-8 character has one byte that is not of the form 10xxxxxx, so counting those counts
    // characters: "é" is 0xc3 0xa9 and adds 1.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80)
            ++width;
    return width;
}

enum Align { LEFT, RIGHT };

struct Column {
    const char *header;
    Align align;
};

// The order must match the cells of table_row: disk_list_table pairs header, alignment and cell by
// index alone.
const Column kColumns[] = {
    {"NAME", LEFT},  {"PATH", LEFT}, {"BYTES", RIGHT}, {"SIZE", RIGHT}, {"MODEL", LEFT}, {"SERIAL", LEFT},
    {"SECTORS", LEFT}, {"ROTA", LEFT}, {"RO", LEFT}, {"RM", LEFT}, {"VIRT", LEFT}, {"IN USE", LEFT},
};
constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];

std::vector<std::string> table_row(const DiskInfo &disk)
{
    // Needs one cell per entry of kColumns, since disk_list_table indexes each row up to
    // kColumnCount without looking at its size.
    return {
        terminal_safe(disk.name),
        terminal_safe(disk.path),
        std::to_string(disk.size_bytes),
        human_size(disk.size_bytes),
        shown_text(disk.model),
        shown_text(disk.serial),
        sector_sizes(disk),
        yes_no(disk.rotational),
        yes_no(disk.read_only),
        yes_no(disk.removable),
        disk.is_virtual ? "yes" : "no",
        disk.in_use ? terminal_safe(*disk.in_use) : "no",
    };
}

nlohmann::ordered_json json_of(const DiskInfo &disk)
{
    // The return type is spelled out because nullptr and the value would otherwise be deduced as
    // different types.
    const auto or_null = [](const auto &value) -> nlohmann::ordered_json {
        if (!value)
            return nullptr;
        return *value;
    };
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    nlohmann::ordered_json entry;
    entry["name"] = disk.name;
    entry["path"] = disk.path;
    entry["size_bytes"] = disk.size_bytes;
    entry["model"] = or_null(disk.model);
    entry["serial"] = or_null(disk.serial);
    entry["logical_sector_bytes"] = or_null(disk.logical_sector_bytes);
    entry["physical_sector_bytes"] = or_null(disk.physical_sector_bytes);
    entry["rotational"] = or_null(disk.rotational);
    entry["read_only"] = or_null(disk.read_only);
    entry["removable"] = or_null(disk.removable);
    entry["virtual"] = disk.is_virtual;
    if (disk.in_use)
        entry["in_use"] = *disk.in_use;
    else
        entry["in_use"] = false;
    return entry;
}

}  // namespace

std::string human_size(uint64_t bytes)
{
    // The largest uint64_t is about 18.4 EB, so the list needs no further unit.
    static const char *const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    // Below 1000 the count is exact and gets no decimal: 999 gives "999 B", while 1000 gives "1.0
    // kB".
    if (bytes < 1000)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // 999.95 would print as "1000.0": it is the next unit's 1.0.
    while (value >= 999.95 && unit + 1 < sizeof units / sizeof units[0]) {
        // 999960 bytes become 999.96 kB, which is still not below 999.95, so a second division
        // gives 0.99996 and the text "1.0 MB".
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string disk_list_table(const std::vector<DiskInfo> &disks)
{
    std::vector<std::vector<std::string>> rows;
    // The header is the first row, so it is measured and padded like the disks and an empty list
    // still prints it.
    rows.emplace_back();
    for (const Column &column : kColumns)
        rows.back().push_back(column.header);
    for (const DiskInfo &disk : disks)
        rows.push_back(table_row(disk));

    size_t widths[kColumnCount] = {};
    for (const std::vector<std::string> &row : rows)
        for (size_t i = 0; i < kColumnCount; ++i)
            widths[i] = std::max(widths[i], display_width(row[i]));

    std::string table;
    for (const std::vector<std::string> &row : rows) {
        std::string line;
        for (size_t i = 0; i < kColumnCount; ++i) {
            // The subtraction is unsigned but cannot wrap: widths[i] is the maximum over these
            // same rows.
            const std::string padding(widths[i] - display_width(row[i]), ' ');
            if (i > 0)
                line += "  ";
            line += kColumns[i].align == RIGHT ? padding + row[i] : row[i] + padding;
        }
        // Cuts the padding of a left-aligned last column, so no line ends in blanks.
        table += trim_trailing_blanks(line) + "\n";
    }
    return table;
}

std::string disk_list_json(const std::vector<DiskInfo> &disks)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DiskInfo &disk : disks)
        list.push_back(json_of(disk));
    // true asks for ASCII only; replace is needed because the default handler throws on text that
    // is not valid UTF-8.
    return list.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int disk_list_command(FILE *out, bool json, const InventoryRoots &roots)
{
    const DiskInventory inventory = disk_inventory(roots);
    if (!inventory.error.empty()) {
        std::fprintf(stderr, "%s: cannot list the disks: %s\n", program_invocation_short_name,
                     inventory.error.c_str());
        return 1;
    }
    const std::string text = json ? disk_list_json(inventory.disks) : disk_list_table(inventory.disks);
    // Cleared so that a stale value is not reported as the cause; if it is still 0 after a
    // failure, the message says "write error".
    errno = 0;
    // fputs may only fill the buffer, so an error such as a full device can first show at fflush.
    if (std::fputs(text.c_str(), out) < 0 || std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(stderr, "%s: cannot write the disk list: %s\n", program_invocation_short_name,
                     errno ? std::strerror(errno) : "write error");
        return 1;
    }
    return 0;
}

int disk_list_command(FILE *out, bool json) { return disk_list_command(out, json, InventoryRoots{}); }
