// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/disk_signature.h"
#include "base/unique_fd.h"
#include "base/errno_text.h"

#include <blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Asks libblkid what is on a disk and puts each match into words. disk_signatures opens the node
// read-only, checks its device number and then probes in a loop; describe_match reads the values
// of the match just made, so it has to run before the next probing call. A failure goes into
// error, and what was found before it is kept. disk_signatures_sentence joins the phrases into one
// text.
struct ProbeFree {
    void operator()(blkid_struct_probe *probe) const { blkid_free_probe(probe); }
};
using unique_probe = std::unique_ptr<blkid_struct_probe, ProbeFree>;

std::string with_article(const std::string &word)
{
    // The test for an empty word is needed: strchr also finds the terminating NUL, so an empty
    // word would count as a vowel.
    const bool vowel = !word.empty() && std::strchr("aeiouAEIOU", word[0]) != nullptr;
    return (vowel ? "an " : "a ") + word;
}

std::string probe_value(blkid_probe probe, const char *name)
{
    const char *data = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(probe, name, &data, &len) != 0 || data == nullptr)
        return "";
    // len counts the terminating NUL.
    return std::string(data, len > 0 ? len - 1 : 0);
}

// The result of the probing function that has just matched.
std::string describe_match(blkid_probe probe)
{
    const std::string table = probe_value(probe, "PTTYPE");
    if (!table.empty())
        return with_article(table) + " partition table";
    const std::string type = probe_value(probe, "TYPE");
    // Neither a table nor a named superblock: the caller leaves an empty text out of the list.
    if (type.empty())
        return "";
    if (probe_value(probe, "USAGE") == "filesystem")
        return with_article(type) + " file system";
    return with_article(type) + " signature";
}

}  // namespace

DiskSignatures disk_signatures(const std::string &path, dev_t rdev)
{
    DiskSignatures result;
    const UniqueFd node = open_node_read_only(path.c_str());
    if (node.get() < 0) {
        result.error = "cannot open " + errno_text(path, errno);
        return result;
    }
    // Compared on the open descriptor, not the path: the node probed below is then the one that
    // was checked, even if the path is given to another device meanwhile.
    if (block_device_number_of(node.get()) != rdev) {
        result.error = path + " is no longer the device it was";
        return result;
    }
    unique_probe probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), node.get(), 0, 0) != 0) {
        result.error = "libblkid cannot probe " + path;
        return result;
    }
    blkid_probe_enable_superblocks(probe.get(), 1);
    // describe_match needs both: without USAGE a file system would be called a mere signature.
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
    blkid_probe_enable_partitions(probe.get(), 1);
    // One match per call, over both chains, until there are no more (1).
    for (;;) {
        const int r = blkid_do_probe(probe.get());
        if (r == 1)
            break;
        if (r < 0) {
            result.error = "libblkid failed while probing " + path;
            break;
        }
        const std::string what = describe_match(probe.get());
        if (!what.empty())
            result.found.push_back(what);
    }
    return result;
}

std::string disk_signatures_sentence(const std::string &path, const DiskSignatures &signatures)
{
    std::string text = path + " holds ";
    for (size_t i = 0; i < signatures.found.size(); ++i) {
        // The last phrase is joined with "and", earlier ones with commas: "A, B and C". An empty
        // list would leave the sentence unfinished, so callers should have something in found.
        if (i > 0)
            text += i + 1 == signatures.found.size() ? " and " : ", ";
        text += signatures.found[i];
    }
    return text;
}
