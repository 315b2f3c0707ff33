// SPDX-License-Identifier: GPL-2.0-or-later
#include "patrol_key.h"

#include "writers/report_files.h"

namespace {

// A WWN or serial this long is no drive's; the key stays a file name with
// room for the kept passes' suffixes.
constexpr size_t PATROL_KEY_MAX = 200;

}  // namespace

std::string patrol_key_of(const RecordDevice &device)
{
    std::string key;
    if (device.wwn && !device.wwn->empty())
        key = "wwn-" + report_file_name_part(*device.wwn);
    else if (device.serial && !device.serial->empty())
        key = "serial-" + (device.model.empty() ? "" : report_file_name_part(device.model) + "_") +
              report_file_name_part(*device.serial);
    return key.size() <= PATROL_KEY_MAX ? key : "";
}
