// SPDX-License-Identifier: GPL-2.0-or-later
// `vardo-cli --list` as a table and as JSON, over the fixture machine and
// over disks whose texts are hostile or unknown.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "disks/disk_list_output.h"
#include "machine_fixture.h"

namespace {

using nlohmann::json;

// Every value follows from the fixture: sizes are sectors × 512, models and
// serials keep the kernel's padding, unknown serials are null.
const char *const kMachineJson = R"json([
 {"name": "dm-0", "path": "/dev/dm-0", "size_bytes": 8001570209792, "model": null, "serial": null,
  "logical_sector_bytes": 512, "physical_sector_bytes": 512, "rotational": false, "read_only": false,
  "removable": false, "virtual": true, "in_use": "mounted on /srv/data store"},
 {"name": "loop0", "path": "/dev/loop0", "size_bytes": 1048576, "model": null, "serial": null,
  "logical_sector_bytes": 512, "physical_sector_bytes": 512, "rotational": false, "read_only": false,
  "removable": false, "virtual": true, "in_use": false},
 {"name": "mmcblk0", "path": "/dev/mmcblk0", "size_bytes": 15758000128, "model": "DG4016", "serial": "0x1a2b3c4d",
  "logical_sector_bytes": 512, "physical_sector_bytes": 512, "rotational": false, "read_only": false,
  "removable": false, "virtual": false, "in_use": "swap on /dev/mmcblk0p1"},
 {"name": "mmcblk0boot0", "path": "/dev/mmcblk0boot0", "size_bytes": 4194304, "model": "DG4016",
  "serial": "0x1a2b3c4d", "logical_sector_bytes": 512, "physical_sector_bytes": 512, "rotational": false,
  "read_only": true, "removable": false, "virtual": false, "in_use": false},
 {"name": "mmcblk0boot1", "path": "/dev/mmcblk0boot1", "size_bytes": 4194304, "model": "DG4016",
  "serial": "0x1a2b3c4d", "logical_sector_bytes": 512, "physical_sector_bytes": 512, "rotational": false,
  "read_only": true, "removable": false, "virtual": false, "in_use": false},
 {"name": "nvme0n1", "path": "/dev/nvme0n1", "size_bytes": 1000204886016,
  "model": "Samsung SSD 980 PRO 1TB                 ", "serial": "S5GXNX0T123456A     ",
  "logical_sector_bytes": 512, "physical_sector_bytes": 512, "rotational": false, "read_only": false,
  "removable": false, "virtual": false, "in_use": "mounted on / (and 1 more)"},
 {"name": "sda", "path": "/dev/sda", "size_bytes": 4000787030016, "model": "WDC WD40EFRX-68N",
  "serial": "WD-WCC7K1234567", "logical_sector_bytes": 512, "physical_sector_bytes": 4096, "rotational": true,
  "read_only": false, "removable": false, "virtual": false, "in_use": "held by dm-0"},
 {"name": "sdb", "path": "/dev/sdb", "size_bytes": 4000787030016, "model": "ST4000VN008-2DR1", "serial": null,
  "logical_sector_bytes": 512, "physical_sector_bytes": 4096, "rotational": true, "read_only": false,
  "removable": false, "virtual": false, "in_use": "held by dm-0"},
 {"name": "sdc", "path": "/dev/sdc", "size_bytes": 30943995904, "model": "Flash Disk      ", "serial": null,
  "logical_sector_bytes": 512, "physical_sector_bytes": 512, "rotational": true, "read_only": false,
  "removable": true, "virtual": false, "in_use": false},
 {"name": "vda", "path": "/dev/vda", "size_bytes": 274877906944, "model": null, "serial": "QM00001",
  "logical_sector_bytes": 512, "physical_sector_bytes": 512, "rotational": false, "read_only": false,
  "removable": false, "virtual": false, "in_use": false}
])json";

// The order is part of the check, because the test below compares this vector with the keys of
// each object as they were written. It also drives the value comparison, so a new output field
// needs an entry here and in each object of kMachineJson.
const std::vector<std::string> kKeys = {
    "name",    "path",      "size_bytes", "model",   "serial",  "logical_sector_bytes", "physical_sector_bytes",
    "rotational", "read_only", "removable", "virtual", "in_use",
};

// The text is parsed with ordered_json to see the key order, while the expected text goes into
// plain json, which sorts its keys. Order is therefore checked against kKeys and values are looked
// up by name.
TEST(ListJson, EveryFieldOfEveryDiskOfTheMachine)
{
    // The tree has to be declared before the machine, whose constructor writes into it. Its
    // destructor deletes the directory at the end of the test.
    SysfsFixture tree;
    SmallMachine machine(tree);
    // The fixture adds twelve disks and ten are expected: the hidden nvme0c0n1 and loop1, with a
    // size of 0 sectors, must not be listed.
    const std::string text = disk_list_json(disk_inventory(tree.roots()).disks);
    // ordered_json keeps the keys in the order they were written.
    const nlohmann::ordered_json actual = nlohmann::ordered_json::parse(text);
    const json expected = json::parse(kMachineJson);
    ASSERT_TRUE(actual.is_array());
    // These two checks are fatal because the loop indexes actual by the positions of expected; a
    // shorter list would be read past its end.
    ASSERT_EQ(actual.size(), expected.size()) << text;
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string name = expected[i]["name"];
        std::vector<std::string> keys;
        for (const auto &item : actual[i].items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, kKeys) << name;
        // The actual value is converted to plain json so that both sides of the comparison have
        // the same type.
        for (const std::string &key : kKeys)
            EXPECT_EQ(json(actual[i][key]), expected[i][key]) << name << " " << key;
    }
}

TEST(ListTable, TheMachineInAlignedColumns)
{
    SysfsFixture tree;
    SmallMachine machine(tree);
    // The comparison is on the whole text, so it fixes the column widths too. A column is as wide
    // as its widest cell, with two spaces between columns: NAME takes 12 characters from
    // mmcblk0boot0. BYTES and SIZE are aligned to the right, the rest to the left, and the last
    // column is not padded. Unlike the JSON, the table drops the trailing padding of models and
    // serials, so the NVMe model takes 23 characters and not 40.
    const std::string expected =
        "NAME          PATH                       BYTES      SIZE  MODEL                    SERIAL           SECTORS   ROTA  RO   RM   VIRT  IN USE\n"
        "dm-0          /dev/dm-0          8001570209792    8.0 TB  -                        -                512/512   no    no   no   yes   mounted on /srv/data store\n"
        "loop0         /dev/loop0               1048576    1.0 MB  -                        -                512/512   no    no   no   yes   no\n"
        "mmcblk0       /dev/mmcblk0         15758000128   15.8 GB  DG4016                   0x1a2b3c4d       512/512   no    no   no   no    swap on /dev/mmcblk0p1\n"
        "mmcblk0boot0  /dev/mmcblk0boot0        4194304    4.2 MB  DG4016                   0x1a2b3c4d       512/512   no    yes  no   no    no\n"
        "mmcblk0boot1  /dev/mmcblk0boot1        4194304    4.2 MB  DG4016                   0x1a2b3c4d       512/512   no    yes  no   no    no\n"
        "nvme0n1       /dev/nvme0n1       1000204886016    1.0 TB  Samsung SSD 980 PRO 1TB  S5GXNX0T123456A  512/512   no    no   no   no    mounted on / (and 1 more)\n"
        "sda           /dev/sda           4000787030016    4.0 TB  WDC WD40EFRX-68N         WD-WCC7K1234567  512/4096  yes   no   no   no    held by dm-0\n"
        "sdb           /dev/sdb           4000787030016    4.0 TB  ST4000VN008-2DR1         -                512/4096  yes   no   no   no    held by dm-0\n"
        "sdc           /dev/sdc             30943995904   30.9 GB  Flash Disk               -                512/512   yes   no   yes  no    no\n"
        "vda           /dev/vda            274877906944  274.9 GB  -                        QM00001          512/512   no    no   no   no    no\n";
    EXPECT_EQ(disk_list_table(disk_inventory(tree.roots()).disks), expected);
}

// A model with a terminal title sequence and a bell, a serial that is not
// UTF-8, a model with a C1 control and one with real UTF-8.
DiskInfo hostile_disk()
{
    DiskInfo disk;
    disk.name = "sdx";
    disk.path = "/dev/sdx";
    disk.size_bytes = 512;
    // The literal is split because a hex escape takes every hex digit that follows: without the
    // split, the D of Disk would become part of \x07. The serial below is split before AB for the
    // same reason. The two trailing spaces stand for kernel padding.
    disk.model = "\x1b]0;pwned\x07" "Disk  ";
    disk.serial = "\xff\xfe" "AB\x01";
    disk.in_use = "mounted on /mnt/a\nb";  // a newline is \012 in mountinfo
    return disk;
}

TEST(ListOutput, DeviceTextCannotReachTheTerminalRaw)
{
    const std::vector<DiskInfo> disks = {hostile_disk()};
    const std::string table = disk_list_table(disks);
    // Each byte that may not be shown becomes a backslash, an x and two lowercase hex digits. The
    // two spaces before \xff are the gap between the columns, since the model's own trailing
    // spaces are dropped.
    EXPECT_NE(table.find("\\x1b]0;pwned\\x07Disk  \\xff\\xfeAB\\x01"), std::string::npos) << table;
    // The real newline after the b ends the row. A raw one inside the mount point would split this
    // disk over two rows.
    EXPECT_NE(table.find("mounted on /mnt/a\\x0ab\n"), std::string::npos) << table;
    // The range rejects bytes from 0x80 up whether char is signed or not: they are either negative
    // and below 0x20, or above 0x7e.
    for (const char c : table)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "raw byte " << int(static_cast<unsigned char>(c));

    const std::string text = disk_list_json(disks);
    EXPECT_NE(text.find(R"("model": "\u001b]0;pwned\u0007Disk  ")"), std::string::npos) << text;
    // The bytes ff and fe cannot occur in UTF-8, and each is replaced by one U+FFFD. The original
    // serial cannot be recovered from the JSON, but the text stays valid and pure ASCII.
    EXPECT_NE(text.find(R"("serial": "\ufffd\ufffdAB\u0001")"), std::string::npos) << text;
    for (const char c : text)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "raw byte " << int(static_cast<unsigned char>(c));
    const json parsed = json::parse(text);
    EXPECT_EQ(parsed[0]["model"], "\x1b]0;pwned\x07" "Disk  ");

    DiskInfo utf8 = hostile_disk();
    // Both sequences are well-formed UTF-8, so checking the encoding alone would let the second
    // one through. The table must keep the letter as it is and escape both bytes of the control
    // character, while the JSON must give back the whole string unchanged.
    utf8.model = "Disk \xc3\x84 \xc2\x9b[2J";  // Ä, then U+009B (CSI)
    utf8.serial = std::nullopt;
    const std::string utf8_table = disk_list_table({utf8});
    EXPECT_NE(utf8_table.find("Disk \xc3\x84 \\xc2\\x9b[2J"), std::string::npos) << utf8_table;
    EXPECT_EQ(json::parse(disk_list_json({utf8}))[0]["model"], "Disk \xc3\x84 \xc2\x9b[2J");
}

TEST(ListOutput, UnknownValuesAreNullAndDash)
{
    // Only the name, path, size and virtual flag are set; the other fields keep their defaults,
    // which must come out as unknown and not as 0 or false.
    DiskInfo disk;
    disk.name = "loop7";
    disk.path = "/dev/loop7";
    disk.size_bytes = 999;
    disk.is_virtual = true;
    const json parsed = json::parse(disk_list_json({disk}));
    for (const char *key : {"model", "serial", "logical_sector_bytes", "physical_sector_bytes", "rotational",
                            "read_only", "removable"})
        EXPECT_TRUE(parsed[0][key].is_null()) << key;
    // A disk with no recorded use gives false here, not null, and "no" in the table. When there is
    // a use, the same key holds a string.
    EXPECT_EQ(parsed[0]["in_use"], false);
    EXPECT_EQ(parsed[0]["virtual"], true);
    // SECTORS joins two values, so it shows a dash for each unknown half.
    EXPECT_EQ(disk_list_table({disk}),
              "NAME   PATH        BYTES   SIZE  MODEL  SERIAL  SECTORS  ROTA  RO  RM  VIRT  IN USE\n"
              "loop7  /dev/loop7    999  999 B  -      -       -/-      -     -   -   yes   no\n");
    // An empty list is still a complete JSON document that a script can parse.
    EXPECT_EQ(disk_list_json({}), "[]\n");
}

TEST(ListOutput, HumanSizesInPowersOfAThousand)
{
    // Values below 1000 are shown as whole bytes, larger ones with one decimal. The unit is chosen
    // with rounding in mind: 999949 is 999.949 kB and rounds to 999.9, but 999950 would round to
    // 1000.0 and so moves up to 1.0 MB. The last case is the largest input a uint64_t can hold.
    const struct {
        uint64_t bytes;
        const char *expected;
    } cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 kB"},
        {999949, "999.9 kB"},
        {999950, "1.0 MB"},  // not "1000.0 kB"
        {512110190592, "512.1 GB"},
        {4000787030016, "4.0 TB"},
        {UINT64_MAX, "18.4 EB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(human_size(c.bytes), c.expected) << c.bytes;
}

std::string contents_of(FILE *file)
{
    // The command leaves the position at the end of what it wrote. The rewind goes back to the
    // start, and C also requires a repositioning or flush between writing and reading one stream.
    std::rewind(file);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
        text.append(buf, n);
    return text;
}

TEST(ListCommand, WritesTheListOrSaysWhyNot)
{
    SysfsFixture tree;
    SmallMachine machine(tree);
    for (const bool as_json : {false, true}) {
        FILE *out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(disk_list_command(out, as_json, tree.roots()), 0);
        const std::vector<DiskInfo> disks = disk_inventory(tree.roots()).disks;
        // The command must add nothing to the formatter's text. The inventory is read a second
        // time from the unchanged tree, so both sides describe the same disks.
        EXPECT_EQ(contents_of(out), as_json ? disk_list_json(disks) : disk_list_table(disks));
        std::fclose(out);
    }

    // A full disk under standard output is a failure, not a silent success.
    FILE *full = std::fopen("/dev/full", "w");
    // Writes to /dev/full fail with ENOSPC. Because stdio buffers, the error may not show until
    // the stream is flushed, so the command has to notice it before it returns its status.
    ASSERT_NE(full, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(disk_list_command(full, true, tree.roots()), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot write the disk list: No space left on device"),
              std::string::npos);
    std::fclose(full);

    // This removes the directory that the inventory lists, while the rest of the tree stays. The
    // expected message contains tree.root() because the fixture directory has a different name on
    // each run.
    tree.remove("sys/block");
    FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(disk_list_command(out, false, tree.roots()), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot list the disks: cannot read " + tree.root() +
                                                          "/sys/block: No such file or directory"),
              std::string::npos);
    EXPECT_EQ(contents_of(out), "");  // nothing half-listed
    std::fclose(out);
}

}  // namespace
