// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli's unattended runs with a record: the JSON line on standard
// output, the report folder, the bad-block list that mke2fs and e2fsck
// take, and SMART before and after through a stand-in smartctl.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "record/block_classes.h"
#include "report_support.h"
#include "rig.h"

namespace {

namespace fs = std::filesystem;
using report_test::read_file;
using nlohmann::json;
using report_test::smartctl_fixture;
using report_test::smartctl_fixture_with;
using report_test::SmartctlStandIn;

// A test block is 128 sectors of 512 bytes, or 16 file-system blocks of 4096 bytes, or 64 of 1024.
// The size below is 4206592 bytes: 8216 sectors in 65 test blocks, numbered 0 to 64.
constexpr uint64_t BLOCK = 65536;
// 64 whole blocks and a short last one of 12 KiB.
constexpr uint64_t SHORT_SIZE = 64 * BLOCK + 12288;
constexpr double RUN_TIMEOUT_S = 60;

// Both ends are included, one number to a line as in the bad-block list: numbers(1024, 1026) gives
// 1024, 1025 and 1026. With first above last the text is empty.
std::string numbers(uint64_t first, uint64_t last)
{
    std::string text;
    for (uint64_t b = first; b <= last; ++b)
        text += std::to_string(b) + "\n";
    return text;
}

// The folder dir_ comes from the base class; the tests hand it to --report and look there for what
// was kept.
class CliReport : public report_test::ReportFolderTest {
protected:
    rig::Result cli(const rig::Sandbox &sandbox, std::vector<std::string> args,
                    const std::vector<std::string> &env = {})
    {
        // args is a copy, so the program's path can go in front without changing the caller's
        // list. The sandbox wraps the whole command, which is what makes /dev/sdv the rig's disk.
        args.insert(args.begin(), VARDO_CLI_PATH);
        return rig::run(sandbox.command(args), "", RUN_TIMEOUT_S, env);
    }
    // The report files in the folder, by extension.
    std::vector<std::string> kept(const std::string &extension) const
    {
        // The extension is compared with its dot, so callers ask for ".json", not "json".
        std::vector<std::string> paths;
        for (const auto &entry : fs::directory_iterator(dir_))
            if (entry.path().extension() == extension)
                paths.push_back(entry.path());
        // A directory is listed in no particular order; sorting makes the result the same from run
        // to run.
        std::sort(paths.begin(), paths.end());
        return paths;
    }
};

TEST_F(CliReport, AFaultyDisksReportNamesExactlyItsBadBlocks)
{
    // The ranges are test blocks, first and last included: the first block, one in the middle and
    // the short last one.
    rig::FaultyDisk disk(SHORT_SIZE, {{0, 0}, {30, 30}, {64, 64}}, {});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    for (uint64_t fs_block : {4096, 1024}) {
        SCOPED_TRACE(fs_block);
        // Both rounds use the same folder. What the first one kept has to go, or the second would
        // find two reports.
        for (const auto &entry : fs::directory_iterator(dir_))
            fs::remove(entry.path());
        const rig::Result r = cli(sandbox, {"--read", "/dev/sdv", "--quiet", "--no-smart", "--json", "--report",
                                            dir_, "--fs-block-size", std::to_string(fs_block)});
        // The exit status follows the verdict: 2 for a failing disk, 0 for a healthy one. Options
        // that cannot work give 1, as the last test shows.
        EXPECT_EQ(r.exit_status, 2) << r.err;

        // Standard output holds the report and nothing else.
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(report_test::schema_problems(r.out), "");
        const json report = json::parse(r.out);
        // Block 30 starts at 30 * 65536 = 1966080, which is sector 3840. Block 64 starts at sector
        // 8192 and has just 12288 / 512 = 24 sectors, not 128. The whole list is compared, so an
        // extra entry, a missing key or another order fails as well.
        const json expected_errors = json::parse(R"([
            {"kind": "io", "phase": "read", "offset": 0, "lba": 0, "errno": 5, "error": "Input/output error",
             "sectors": [{"lba": 0, "count": 128}]},
            {"kind": "io", "phase": "read", "offset": 1966080, "lba": 3840, "errno": 5, "error": "Input/output error",
             "sectors": [{"lba": 3840, "count": 128}]},
            {"kind": "io", "phase": "read", "offset": 4194304, "lba": 8192, "errno": 5, "error": "Input/output error",
             "sectors": [{"lba": 8192, "count": 24}]}
        ])");
        EXPECT_EQ(report["errors"], expected_errors);
        uint64_t counted = 0;
        // The classes must add up to the 65 blocks: a block left out or counted twice would show
        // in the sum.
        for (const auto &[label, count] : report["classes"].items())
            counted += count.get<uint64_t>();
        EXPECT_EQ(counted, 65u);
        EXPECT_EQ(report["blocks_done"], 65);
        EXPECT_EQ(report["classes"]["error"], 3);
        // 4206592 / 512 = 8216 sectors, so the last one is 8215; the short block counts with its
        // real length.
        EXPECT_EQ(report["range"], json::parse(R"({"first_lba": 0, "last_lba": 8215, "logical_sector_bytes": 512})"));
        EXPECT_EQ(report["device"]["path"], "/dev/sdv");
        EXPECT_EQ(report["device"]["capacity_bytes"], SHORT_SIZE);
        EXPECT_EQ(report["verdict"], "failing");
        EXPECT_EQ(report["smart"]["reason"], "not read (--no-smart)");

        // The kept report is the printed one; the list is in the units asked for.
        const std::vector<std::string> reports = kept(".json");
        ASSERT_EQ(reports.size(), 1u);
        // Named after the kernel's name of the disk, whatever node was given.
        const std::string kernel_name = fs::path(disk.device()).filename();
        // The whole file name must match: the disk's name, a UTC time as eight digits, T, six
        // digits and Z, then the kind of test.
        EXPECT_TRUE(std::regex_match(fs::path(reports[0]).filename().string(),
                                     std::regex(kernel_name + R"(-\d{8}T\d{6}Z-read\.json)")))
            << reports[0];
        EXPECT_EQ(report["device"]["name"], kernel_name);
        // Byte for byte, the newline at the end included.
        EXPECT_EQ(read_file(reports[0]), r.out);
        // --quiet keeps only what could not be written off the error stream.
        EXPECT_EQ(r.err.find("Report: "), std::string::npos) << r.err;
        // The list has the report's name with another ending; 5 is the length of ".json".
        const std::string list = read_file(reports[0].substr(0, reports[0].size() - 5) + ".badblocks");
        // Block 30 becomes 30 * 16 = 480 to 495 in units of 4096, or 30 * 64 = 1920 to 1983 in
        // units of 1024. The 12 KiB of block 64 give 3 numbers from 1024 on, or 12 from 4096 on.
        if (fs_block == 4096)
            EXPECT_EQ(list, numbers(0, 15) + numbers(480, 495) + numbers(1024, 1026));
        else
            EXPECT_EQ(list, numbers(0, 63) + numbers(1920, 1983) + numbers(4096, 4107));
    }
}

TEST_F(CliReport, Mke2fsAndE2fsckTakeTheBadBlockList)
{
    // A file system's first blocks must be good: bad blocks in the middle
    // and in the short last test block.
    rig::FaultyDisk disk(SHORT_SIZE, {{30, 31}, {64, 64}}, {});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    // No --fs-block-size here: the list must come out in units of 4096. It carries no unit itself,
    // so the -b 4096 given to mke2fs below has to agree with it.
    const rig::Result r = cli(sandbox, {"--read", "/dev/sdv", "--quiet", "--no-smart", "--report", dir_});
    ASSERT_EQ(r.exit_status, 2) << r.err;
    const std::vector<std::string> lists = kept(".badblocks");
    ASSERT_EQ(lists.size(), 1u);
    const std::string list = read_file(lists[0]);
    // Blocks 30 and 31 run together as 480 to 511. An ASSERT, since the tools' answers below mean
    // nothing with a wrong list.
    ASSERT_EQ(list, numbers(480, 511) + numbers(1024, 1026));

    const std::string image = dir_ + "/fs.img";
    // As large as the disk: 4206592 / 4096 = 1027 blocks, 0 to 1026, so the last number in the
    // list still exists in the image. resize_file needs a file that is there, hence the empty one
    // made first.
    auto fresh_image = [&] {
        fs::remove(image);
        std::ofstream(image).close();
        fs::resize_file(image, SHORT_SIZE);
    };
    fresh_image();
    rig::Result made = rig::run({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-l", lists[0], image}, "", 60);
    ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
    rig::Result shown = rig::run({"dumpe2fs", "-b", image}, "", 60);
    EXPECT_EQ(shown.out, list);

    // A new image without the list, so that the bad blocks shown at the end can only have come
    // from e2fsck.
    fresh_image();
    made = rig::run({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", image}, "", 60);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // -f has the file system checked although it is marked clean, and -y answers the questions
    // that nobody is there to answer.
    const rig::Result checked = rig::run({"e2fsck", "-f", "-y", "-l", lists[0], image}, "", 60);
    // 1: the file system was changed, which is what -l is for.
    EXPECT_TRUE(checked.exit_status == 0 || checked.exit_status == 1) << checked.out << checked.err;
    shown = rig::run({"dumpe2fs", "-b", image}, "", 60);
    EXPECT_EQ(shown.out, list);
}

struct SmartRunCase {
    const char *name;
    // One answer for each call expected, in order: the reading before the test, then the one after
    // it.
    std::vector<SmartctlStandIn::Answer> answers;
    // The status of vardo-cli, not of smartctl: in the last case smartctl ends with 2 and
    // vardo-cli still with 0.
    int exit_status;
    const char *verdict;
    int calls;   // a drive that could not be read is not asked again
    json smart;  // the keys of the report's "smart" that must be so
};

TEST_F(CliReport, SmartBeforeAndAfterThroughTheStandIn)
{
    const std::string ata = smartctl_fixture("ata-healthy.json");
    // "rose" holds the value before and the value after: ata_197 going from 0 to 8 is {0, 8}. A
    // count that did not change is not listed, so two equal readings give an empty object.
    const SmartRunCase cases[] = {
        {"healthy twice", {{ata, 0}, {ata, 0}}, 0, "healthy", 2,
         {{"available", true}, {"reason", nullptr}, {"rose", json::object()}}},
        {"pending sectors rose",
         {{ata, 0}, {smartctl_fixture_with("ata-healthy.json", {{"ata_197", 8}}), 0}}, 2, "failing", 2,
         {{"available", true}, {"rose", {{"ata_197", {0, 8}}}}}},
        {"NVMe media errors rose",
         {{smartctl_fixture("nvme-healthy.json"), 0},
          {smartctl_fixture_with("nvme-healthy.json", {{"nvme_media_errors", 2}}), 0}},
         2, "failing", 2, {{"available", true}, {"rose", {{"nvme_media_errors", {0, 2}}}}}},
        {"cannot open", {{smartctl_fixture("open-failed.json"), 2}}, 0, "healthy", 1,
         {{"available", false}, {"reason", "Smartctl open device: /dev/sdz failed: No such device"},
          {"before", nullptr}, {"after", nullptr}}},
    };
    // This disk has no faults and serves all the cases, so a failing verdict can only come from
    // the SMART values.
    rig::TestDisk disk(16 * BLOCK);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    for (const SmartRunCase &c : cases) {
        SCOPED_TRACE(c.name);
        SmartctlStandIn smartctl(c.answers);
        const rig::Result r = cli(sandbox, {"--read", "/dev/sdv", "--quiet", "--json"}, {smartctl.path_env()});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        // Checked before parsing, as parse throws on bad JSON; this way the output and the errors
        // are shown.
        ASSERT_TRUE(json::accept(r.out)) << r.out << r.err;
        const json report = json::parse(r.out);
        for (const auto &[key, value] : c.smart.items())
            EXPECT_EQ(report["smart"][key], value) << key;
        EXPECT_EQ(report["verdict"], c.verdict);
        // The surface test ran in full whatever SMART said.
        EXPECT_EQ(report["blocks_done"], 16);
        EXPECT_EQ(smartctl.calls(), c.calls);
        EXPECT_EQ(smartctl.last_args(), (std::vector<std::string>{"--json", "-a", "/dev/sdv"}));
        EXPECT_EQ(report_test::schema_problems(r.out), "");
    }

    // It has an answer ready, so the count of 0 shows that --no-smart keeps vardo-cli from asking
    // at all.
    SmartctlStandIn unused({{ata, 0}});
    const rig::Result r = cli(sandbox, {"--read", "/dev/sdv", "--quiet", "--json", "--no-smart"}, {unused.path_env()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(unused.calls(), 0);
}

TEST_F(CliReport, OptionsThatCannotWorkStartNoTest)
{
    rig::TestDisk disk(4 * BLOCK);
    // Content that is not all alike, so that a write to the disk would change the checksum
    // compared at the end.
    disk.fill_pattern(7);
    const std::string before = rig::checksum(disk.backing_file(), disk.size());
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    // 3000 is a number but not a block size of the ext file systems, and "x" is no number; the
    // option's name in the message is enough for both.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--read", "/dev/sdv", "--report", dir_ + "/missing"}, dir_ + "/missing: No such file or directory"},
        {{"--read", "/dev/sdv", "--report", dir_, "--fs-block-size", "3000"}, "--fs-block-size"},
        {{"--read", "/dev/sdv", "--fs-block-size", "x"}, "--fs-block-size"},
    };
    for (const auto &[args, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const rig::Result r = cli(sandbox, args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(kept(".json").empty());
    EXPECT_EQ(rig::checksum(disk.backing_file(), disk.size()), before);
}

}  // namespace
