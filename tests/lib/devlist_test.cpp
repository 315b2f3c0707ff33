// SPDX-License-Identifier: GPL-2.0-or-later
// The disk list built from a fixture partitions file and a fixture sysfs
// tree, through the seam that takes the two paths.
#include <climits>
#include <string>

#include "devlist_internal.h"
#include "lib_support.h"

using libtest::LibTest;
using libtest::log_lines;
using libtest::logged;
using libtest::TempDir;

namespace {

// One row of the name check: a device name as the kernel spells it, and the verdict expected from
// dev_is_whole_disk().
struct WholeDiskCase {
    const char *name;
    bool whole;
};
// gtest finds this by its name and prints a failing parameter through it instead of dumping the
// struct's bytes. The quotes keep the empty name visible.
void PrintTo(const WholeDiskCase &c, std::ostream *out) { *out << '"' << c.name << '"'; }

class WholeDiskTest : public ::testing::TestWithParam<WholeDiskCase> {};

TEST_P(WholeDiskTest, NameEndingInADigitIsNoWholeDisk)
{
    EXPECT_EQ(dev_is_whole_disk(GetParam().name), GetParam().whole) << GetParam().name;
}

// The rows pair names that differ in little more than their ending: sda passes and sda1 does not,
// nvme0n1x passes and nvme0n1 does not. A digit inside the name does no harm, and the empty name,
// which has no last character, is no whole disk.
INSTANTIATE_TEST_SUITE_P(Names, WholeDiskTest,
                         ::testing::Values(WholeDiskCase{"sda", true}, WholeDiskCase{"hdb", true},
                                           WholeDiskCase{"vdc", true}, WholeDiskCase{"sdaa", true},
                                           WholeDiskCase{"nvme0n1x", true},
                                           WholeDiskCase{"sda1", false},
                                           WholeDiskCase{"sdb12", false},
                                           WholeDiskCase{"nvme0n1", false},
                                           WholeDiskCase{"mmcblk0", false},
                                           WholeDiskCase{"loop0", false},
                                           WholeDiskCase{"md0", false},
                                           WholeDiskCase{"dm-0", false},
                                           WholeDiskCase{"sr0", false}, WholeDiskCase{"", false}));

// As the kernel lays the file out: a header, an empty line, right-aligned columns.
const char *const partitions_fixture =
    "major minor  #blocks  name\n"
    "\n"
    "   8        0  976762584 sda\n"
    "   8        1     524288 sda1\n"
    "   8        2  976237568 sda2\n"
    "   8       16 7814026584 sdb\n"
    " 259        0  500107608 nvme0n1\n"
    " 259        1     102400 nvme0n1p1\n"
    "   7        0      65536 loop0\n"
    " 253        0   41943040 dm-0\n"
    "  11        0    1048575 sr0\n"
    " 179        0   31166976 mmcblk0\n"
    "   9        0 1953382400 md0\n"
    "   8       32          0 sdc\n"
    " 252        0   20971520 vdd\n";

// Holds the two paths the list is built from and the one list a test may build. A test can repoint
// partitions_ or add model files before it calls build().
class DevListTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        partitions_ = dir_.write("partitions", partitions_fixture);
        // Only the path is set here. Model files come from model_file() alone, so a test that does
        // not call it has none.
        sys_block_ = dir_.path() + "/sys/block";
    }
    void TearDown() override
    {
        // Stays null in a test that never got a list.
        if (list_ != nullptr)
            dp_dev_list_free(list_);
        LibTest::TearDown();
    }
    // Call it once per test: a second call would overwrite list_, and TearDown frees only the list
    // it finds there.
    DP_DevList *build()
    {
        list_ = dp_dev_list_from(partitions_.c_str(), sys_block_.c_str());
        return list_;
    }
    // The disk name becomes a directory, so "sda" gives sys/block/sda/device/model under the
    // temporary directory. The tests write their models before build().
    void model_file(const std::string &disk, const std::string &content)
    {
        dir_.write("sys/block/" + disk + "/device/model", content);
    }

    TempDir dir_;
    std::string partitions_, sys_block_;
    DP_DevList *list_ = nullptr;
};

// Of the fixture's thirteen entries only sda, sdb, sdc and vdd end in a letter. The last one in
// the file comes first in the list, so index 0 is vdd and index 3 is sda; the tests below rely on
// the same numbering.
TEST_F(DevListTest, ListsWholeDisksInReverseFileOrder)
{
    DP_DevList *list = build();
    ASSERT_EQ(dp_dev_list_size(list), 4);
    struct Expected {
        const char *name, *path;
        uint64_t capacity;
    };
    // The file counts KiB and capacity counts bytes: 20971520 becomes 21474836480. A disk of zero
    // blocks, sdc, is still listed.
    const Expected expected[] = {
        {"vdd", "/dev/vdd", 20971520ull * 1024},
        {"sdc", "/dev/sdc", 0},
        // Beyond 2^32 KiB: the shift must happen in 64 bits.
        {"sdb", "/dev/sdb", 7814026584ull * 1024},
        {"sda", "/dev/sda", 976762584ull * 1024},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        DP_Dev *dev = dp_dev_list_get_entry(list, i);
        // Stops the test before a null entry is dereferenced below.
        ASSERT_NE(dev, nullptr);
        EXPECT_STREQ(dev->dev_fs_name, expected[i].name);
        EXPECT_STREQ(dev->dev_path, expected[i].path);
        EXPECT_EQ(dev->capacity, expected[i].capacity);
        EXPECT_EQ(dev->model_str, nullptr);
    }
    EXPECT_EQ(dp_dev_list_get_entry(list, 3)->next, nullptr);
    // No model files at all is the silent case.
    EXPECT_TRUE(log_lines().empty()) << libtest::log_dump();
}

// With four entries the valid indexes are 0 to 3, so 4 is the first one too high. The two extremes
// catch an index that is walked or computed with before it is checked.
TEST_F(DevListTest, IndexOutsideTheListYieldsNull)
{
    DP_DevList *list = build();
    ASSERT_EQ(list->size, 4);
    EXPECT_EQ(dp_dev_list_get_entry(list, -1), nullptr);
    EXPECT_EQ(dp_dev_list_get_entry(list, 4), nullptr);
    EXPECT_EQ(dp_dev_list_get_entry(list, INT_MIN), nullptr);
    EXPECT_EQ(dp_dev_list_get_entry(list, INT_MAX), nullptr);
    EXPECT_EQ(dp_dev_list_get_entry(list, 0), list->head);
}

// The text up to the newline is kept with its inner and trailing spaces, and later lines are
// dropped. A line of 300 characters is cut to 256.
TEST_F(DevListTest, ModelIsTheFirstLineAsWritten)
{
    model_file("sda", "ATA      WDC WD10EZEX  \nsecond line\n");
    model_file("sdb", "Samsung SSD 870 \n");  // sixteen characters
    model_file("vdd", std::string(300, 'M') + "\n");
    DP_DevList *list = build();
    ASSERT_EQ(list->size, 4);
    EXPECT_STREQ(dp_dev_list_get_entry(list, 3)->model_str, "ATA      WDC WD10EZEX  ");
    EXPECT_STREQ(dp_dev_list_get_entry(list, 2)->model_str, "Samsung SSD 870 ");
    EXPECT_EQ(std::string(dp_dev_list_get_entry(list, 0)->model_str), std::string(256, 'M'));
    EXPECT_EQ(dp_dev_list_get_entry(list, 1)->model_str, nullptr);  // no model file
    EXPECT_TRUE(log_lines().empty()) << libtest::log_dump();
}

// A file of no bytes and a file whose first line is empty count alike: the model stays null and
// one error is logged. Leading spaces are content, so vdd keeps its two.
TEST_F(DevListTest, EmptyModelFileIsReportedAndLeftNull)
{
    model_file("sda", "");
    model_file("sdb", "\nmodel on the second line\n");
    model_file("vdd", "  padded\n");
    DP_DevList *list = build();
    ASSERT_EQ(list->size, 4);
    EXPECT_EQ(dp_dev_list_get_entry(list, 3)->model_str, nullptr);
    EXPECT_EQ(dp_dev_list_get_entry(list, 2)->model_str, nullptr);
    EXPECT_STREQ(dp_dev_list_get_entry(list, 0)->model_str, "  padded");
    auto lines = log_lines();
    // One line for sda and one for sdb; vdd adds none.
    ASSERT_EQ(lines.size(), 2u) << libtest::log_dump();
    for (const auto &line : lines) {
        EXPECT_EQ(line.level, DP_LOG_ERROR);
        EXPECT_EQ(line.text, "outrageous error at scanning model name\n");
    }
}

TEST_F(DevListTest, MissingPartitionsFileGivesAnEmptyListAndAFatalLine)
{
    // Replaces the path SetUp stored, before build() reads it.
    partitions_ = dir_.path() + "/no-such-file";
    DP_DevList *list = build();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(dp_dev_list_size(list), 0);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(dp_dev_list_get_entry(list, 0), nullptr);
    // The message names /proc/partitions although the path handed in was another one.
    EXPECT_TRUE(logged(DP_LOG_FATAL, "cannot open /proc/partitions\n")) << libtest::log_dump();
}

TEST_F(DevListTest, MalformedLinesAreSkipped)
{
    // Four rows drop out: the lone word, the row with a name where the block count belongs, the
    // row that ends after its count, and the one with a dash for a count. A surplus column after
    // the name does not disqualify sdg, nor does the missing newline sdh.
    partitions_ = dir_.write("partitions",
                             "major minor  #blocks  name\n"
                             "\n"
                             "garbage\n"
                             "   8   48   sdd\n"          // no block count
                             "   8   64   1024\n"         // no name
                             "   8   80   -\n"
                             "   8   96   2048 sdg extra\n"
                             "   8  112   4096 sdh");     // no final newline
    DP_DevList *list = build();
    ASSERT_EQ(dp_dev_list_size(list), 2);
    EXPECT_STREQ(dp_dev_list_get_entry(list, 0)->dev_fs_name, "sdh");
    // 4096 KiB are 4194304 bytes.
    EXPECT_EQ(dp_dev_list_get_entry(list, 0)->capacity, 4096u * 1024);
    EXPECT_STREQ(dp_dev_list_get_entry(list, 1)->dev_fs_name, "sdg");
    EXPECT_EQ(dp_dev_list_get_entry(list, 1)->capacity, 2048u * 1024);
}

}  // namespace
