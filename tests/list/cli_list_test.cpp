// SPDX-License-Identifier: GPL-2.0-or-later
// `vardo-cli --list [--json]` on this machine, with a loop device made here
// among its disks: once free, once with a file system mounted from it in a
// private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "rig.h"

namespace {

using nlohmann::ordered_json;

const std::vector<std::string> kKeys = {
    "name",       "path",      "size_bytes", "model",   "serial", "logical_sector_bytes", "physical_sector_bytes",
    "rotational", "read_only", "removable",  "virtual", "in_use",
};

std::string kernel_name(const std::string &device) { return device.substr(device.rfind('/') + 1); }

const ordered_json *entry_named(const ordered_json &list, const std::string &name)
{
    for (const ordered_json &entry : list)
        if (entry["name"] == name)
            return &entry;
    return nullptr;
}

TEST(CliList, JsonListsThisMachinesDisksWithTheTestDisk)
{
    RIG_REQUIRE(false);
    rig::TestDisk disk(4 << 20);
    const rig::Result r = rig::run({VARDO_CLI_PATH, "--list", "--json"}, "", 30);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const ordered_json list = ordered_json::parse(r.out);
    ASSERT_TRUE(list.is_array());
    for (const ordered_json &entry : list) {
        std::vector<std::string> keys;
        for (const auto &item : entry.items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, kKeys) << entry.dump();
        const std::string name = entry["name"];
        struct stat st;
        // Loop devices of other tests may be gone by now; every other disk stays.
        if (name.rfind("loop", 0) != 0) {
            EXPECT_EQ(::stat(("/sys/block/" + name).c_str(), &st), 0) << name;
        }
        EXPECT_GT(entry["size_bytes"].get<uint64_t>(), 0u) << name;
    }
    const ordered_json *mine = entry_named(list, kernel_name(disk.device()));
    ASSERT_NE(mine, nullptr) << r.out;
    EXPECT_EQ((*mine)["path"], disk.device());
    EXPECT_EQ((*mine)["size_bytes"], disk.size());
    EXPECT_EQ((*mine)["virtual"], true);
    EXPECT_EQ((*mine)["model"], nullptr);
    EXPECT_EQ((*mine)["logical_sector_bytes"], 512);
    EXPECT_EQ((*mine)["in_use"], false);
}

TEST(CliList, TableHasARowForTheTestDisk)
{
    RIG_REQUIRE(false);
    rig::TestDisk disk(4 << 20);
    const rig::Result r = rig::run({VARDO_CLI_PATH, "--list"}, "", 30);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("NAME ", 0), 0u) << r.out;
    const std::string row_start = '\n' + kernel_name(disk.device()) + ' ';
    const size_t at = r.out.find(row_start);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string row = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(row.find(" " + disk.device() + " "), std::string::npos) << row;
    EXPECT_NE(row.find(" 4194304 "), std::string::npos) << row;
    EXPECT_NE(row.find(" 4.2 MB "), std::string::npos) << row;
    EXPECT_EQ(row.substr(row.size() - 4), "  no") << row;  // not in use
}

// The kernel's own mount table, not a fixture: a file system on the test
// disk, mounted read-only in a mount namespace of the listing alone.
TEST(CliList, AMountedTestDiskIsInUse)
{
    RIG_REQUIRE(false);
    rig::TestDisk disk(8 << 20);
    const rig::Result mkfs = rig::run({"mkfs.ext4", "-q", "-F", disk.device()}, "", 60);
    ASSERT_EQ(mkfs.exit_status, 0) << mkfs.err;
    char dir[] = "/tmp/vardo-rig-listmount-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string script = "mount -o ro \"$1\" \"$2\" && exec \"$3\" --list --json";
    const rig::Result r = rig::run({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                    disk.device(), dir, VARDO_CLI_PATH},
                                   "", 30);
    ::rmdir(dir);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const ordered_json list = ordered_json::parse(r.out);
    const ordered_json *mine = entry_named(list, kernel_name(disk.device()));
    ASSERT_NE(mine, nullptr) << r.out;
    EXPECT_EQ((*mine)["in_use"], std::string("mounted on ") + dir);
}

}  // namespace
