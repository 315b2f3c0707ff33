// SPDX-License-Identifier: GPL-2.0-or-later
// `vardo-cli --list [--json]`: the machine's whole disks as a table for a
// person, or as one JSON array for a script.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "disks/disk_inventory.h"

// Writes the list of the real machine's disks to out; 0 when it was
// written, 1 when sysfs or the mount table could not be read or out could
// not be written (the reason on standard error).
int disk_list_command(FILE *out, bool json);
int disk_list_command(FILE *out, bool json, const InventoryRoots &roots);

// One line per disk under a header, columns aligned. Device-supplied text
// (model, serial) is made safe for a terminal and its trailing blanks are
// dropped; "-" stands for unknown.
std::string disk_list_table(const std::vector<DiskInfo> &disks);
// A JSON array of objects with the keys name, path, size_bytes, model,
// serial, logical_sector_bytes, physical_sector_bytes, rotational,
// read_only, removable, virtual, in_use; null where unknown, in_use false
// or the reason. Texts are kept as the kernel gives them; the output is
// ASCII (\uXXXX escapes), bytes that are not UTF-8 become U+FFFD.
std::string disk_list_json(const std::vector<DiskInfo> &disks);

// A size for a person, in powers of 1000 as disks are sold: "512.1 GB".
std::string human_size(uint64_t bytes);
