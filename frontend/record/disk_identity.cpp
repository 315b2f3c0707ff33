// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/disk_identity.h"

#include <sys/sysmacros.h>

#include <cstdlib>
#include <optional>

namespace {

// A drive's strings come padded with blanks, differently through sysfs and
// through SMART.
std::string trimmed(const std::string &text)
{
    // Only the space character counts as padding: "  AB 12 " becomes "AB 12" with its inner blank
    // kept, and a text of blanks alone becomes "".
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Absent, empty and blank texts all become nullopt, so callers have one form of "unknown" to test
// and compare.
std::optional<std::string> known(const std::optional<std::string> &text)
{
    if (!text || trimmed(*text).empty())
        return std::nullopt;
    return trimmed(*text);
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

// A serial or a WWN: the report's must be the disk's.
std::string tag_mismatch(const char *what, const std::optional<std::string> &kept,
                         const std::optional<std::string> &disk)
{
    const std::optional<std::string> was = known(kept), now = known(disk);
    // An unknown kept value cannot contradict anything, even if the disk gives one now. A known
    // kept value never equals nullopt, so a disk that gives none is a mismatch.
    if (!was || was == now)
        return "";
    return std::string("its disk has ") + what + " " + quoted(*was) + ", this one " +
           (now ? what + std::string(" ") + quoted(*now) : std::string("gives none"));
}

// Two unknown values would compare equal as nullopt, so the kept one must be known before equality
// proves anything.
bool tag_shared(const std::optional<std::string> &kept, const std::optional<std::string> &disk)
{
    return known(kept) && known(kept) == known(disk);
}

std::string place_text(const RecordDevice &dev)
{
    return dev.name + " (" + (dev.rdev != 0 ? disk_device_number_text(dev.rdev) : std::string("no device number")) +
           ")";
}

}  // namespace

// The order matters: contradictions return first, so same_disk_said can only replace missing
// proof, never override a fact that differs.
std::string disk_identity_mismatch(const RecordDevice &kept, const RecordDevice &disk, bool same_disk_said)
{
    if (kept.capacity_bytes != disk.capacity_bytes)
        return "its disk had " + std::to_string(kept.capacity_bytes) + " bytes, this one has " +
               std::to_string(disk.capacity_bytes);
    if (kept.logical_sector_bytes != disk.logical_sector_bytes)
        return "its disk had " + std::to_string(kept.logical_sector_bytes) + "-byte sectors, this one has " +
               std::to_string(disk.logical_sector_bytes) + "-byte sectors";
    for (const std::string &mismatch :
         {tag_mismatch("serial", kept.serial, disk.serial), tag_mismatch("WWN", kept.wwn, disk.wwn)})
        if (!mismatch.empty())
            return mismatch;
    const std::string kept_model = trimmed(kept.model), model = trimmed(disk.model);
    // Unlike a serial or WWN, a model missing on either side is passed over.
    if (!kept_model.empty() && !model.empty() && kept_model != model)
        return "its disk is a " + quoted(kept_model) + ", this one a " + quoted(model);
    if (tag_shared(kept.serial, disk.serial) || tag_shared(kept.wwn, disk.wwn) || same_disk_said)
        return "";
    // A device number of 0 means unknown, so two zeros are no evidence of one disk.
    if (kept.rdev != 0 && kept.rdev == disk.rdev && kept.name == disk.name)
        return "";
    return "no serial or WWN is known of both, and its disk was " + place_text(kept) + ", this one is " +
           place_text(disk) + " (--same-disk if it is the same disk)";
}

std::string disk_device_number_text(dev_t rdev)
{
    return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

bool disk_device_number_parse(const std::string &text, dev_t *rdev)
{
    const size_t colon = text.find(':');
    // Exactly one colon with digits on both sides: ":16", "8:" and "8:1:6" all fail. At most 10
    // digits a side keeps strtoull from overflowing.
    if (colon == 0 || colon == std::string::npos || colon + 1 == text.size() ||
        text.find_first_not_of("0123456789:") != std::string::npos || text.find(':', colon + 1) != std::string::npos ||
        colon > 10 || text.size() - colon - 1 > 10)
        return false;
    // Parsing stops at the colon, so "8:16" gives 8 here and 16 below.
    const unsigned long long high = std::strtoull(text.c_str(), nullptr, 10);
    const unsigned long long low = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
    // Each number must fit in 20 bits, at most 1048575. On failure *rdev keeps its old value.
    if (high > 0xfffff || low > 0xfffff)
        return false;
    *rdev = makedev(static_cast<unsigned>(high), static_cast<unsigned>(low));
    return true;
}
