// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --rewrite-failing: of the failing sectors that a read test's
// report names, each is read first and only one that still fails is written
// with zeros and read back. A pending sector reads well after it, a bad one
// still fails, every other byte stays as it was; a sector that reads well
// is not written whatever the report says, and a report of another disk,
// one that names no sector, or one whose figures contradict its sectors
// writes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "report_support.h"
#include "rig.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t BLOCK = 65536;
constexpr uint64_t DISK_BYTES = 64 * BLOCK;
constexpr double RUN_TIMEOUT_S = 60;

// The bytes of a file outside the given 512-byte sectors, and whether those
// sectors hold zeros only.
struct Contents {
    std::string outside;
    bool inside_zero = true;
};

Contents contents(const std::string &file, const std::vector<rig::SectorRange> &sectors)
{
    std::ifstream in(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    all.resize(DISK_BYTES, '\0');  // a sparse backing file may end early
    Contents c;
    for (uint64_t s = 0; s < DISK_BYTES / 512; ++s) {
        const bool listed = std::any_of(sectors.begin(), sectors.end(),
                                        [&](const rig::SectorRange &r) { return s >= r.first && s <= r.last; });
        const std::string sector = all.substr(s * 512, 512);
        if (!listed)
            c.outside += sector;
        else if (sector != std::string(512, '\0'))
            c.inside_zero = false;
    }
    return c;
}

class Rewrite : public report_test::ReportFolderTest {
protected:
    rig::Result cli(const rig::Sandbox &sandbox, std::vector<std::string> args,
                    const std::vector<std::string> &env = {})
    {
        args.insert(args.begin(), VARDO_CLI_PATH);
        return rig::run(sandbox.command(args), "", RUN_TIMEOUT_S, env);
    }
    // A read test's report of the disk in its own folder; its path.
    std::string read_report(const rig::Sandbox &sandbox, const std::string &name,
                            const std::vector<std::string> &extra = {}, const std::string &device = "/dev/sdv")
    {
        const std::string folder = dir_ + "/" + name;
        fs::create_directory(folder);
        std::vector<std::string> args = {"--read", device, "--no-smart", "--quiet", "--report", folder};
        args.insert(args.end(), extra.begin(), extra.end());
        const rig::Result r = cli(sandbox, args);
        EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 2) << r.err;
        for (const auto &entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".json")
                return entry.path();
        ADD_FAILURE() << "no report in " << folder << "\n" << r.err;
        return "";
    }
};

struct RewriteCase {
    const char *name;
    unsigned logical_sector_bytes;
    std::vector<rig::SectorRange> pending, bad;  // 512-byte sectors
    int exit_status;
    std::vector<const char *> lines;  // of the summary
    int retest_status;                // of a read test afterwards
    bool entries_repeated = false;    // each entry of the report's error list given twice
};

// The report at `path` with each entry of its error list given twice, kept
// beside it sealed again with the sandbox's key (as root could); its path.
std::string with_entries_repeated(const std::string &path, const std::string &key_dir)
{
    std::ifstream in(path);
    json report = json::parse(in);
    json twice = json::array();
    for (const json &entry : report["errors"]) {
        twice.push_back(entry);
        twice.push_back(entry);
    }
    report["errors"] = twice;
    report.erase("seal");
    const std::string out = path + ".twice.json";
    std::ofstream(out) << report_test::resealed(report.dump() + "\n", key_dir);
    return out;
}

TEST_F(Rewrite, ExactlyTheFailingSectorsAreWrittenAndReadBack)
{
    const RewriteCase cases[] = {
        {"pending, 512-byte sectors", 512, {{1153, 1154}, {3000, 3000}}, {}, 0,
         {"  Rewritten: 3 of 3 sectors of 512 bytes\n", "    LBA 1153-1154: readable now\n",
          "    LBA 3000: readable now\n", "  Result:   every rewritten sector reads well now\n"},
         0},
        {"pending, 4096-byte sectors", 4096, {{2048, 2055}}, {}, 0,
         {"  Rewritten: 1 of 1 sectors of 4096 bytes\n", "    LBA 256: readable now\n"}, 0},
        {"pending and bad for good", 512, {{1153, 1153}}, {{3000, 3000}}, 2,
         {"    LBA 1153: readable now\n", "    LBA 3000: 1 still failing (EIO Input/output error)\n",
          "  Result:   1 sectors still fail after the rewrite: bad for good\n"},
         2},
        // The last sector of the disk is the last of the last block's own.
        {"the disk's last sector, 512 bytes", 512, {{DISK_BYTES / 512 - 1, DISK_BYTES / 512 - 1}}, {}, 0,
         {"  Rewritten: 1 of 1 sectors of 512 bytes\n", "    LBA 8191: readable now\n"}, 0},
        {"the disk's last sector, 4096 bytes", 4096, {{DISK_BYTES / 512 - 8, DISK_BYTES / 512 - 1}}, {}, 0,
         {"  Rewritten: 1 of 1 sectors of 4096 bytes\n", "    LBA 1023: readable now\n"}, 0},
        // A block named twice is rewritten once, its sectors in one run each.
        {"entries repeated", 512, {{1153, 1154}, {3000, 3000}}, {}, 0,
         {"  Rewritten: 3 of 3 sectors of 512 bytes\n", "    LBA 1153-1154: readable now\n",
          "    LBA 3000: readable now\n"},
         0, true},
    };
    for (const RewriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        rig::FaultyDisk disk(DISK_BYTES, {}, {}, {}, {c.bad, c.pending, c.logical_sector_bytes});
        disk.fill_pattern(11);
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        std::vector<rig::SectorRange> listed = c.pending;
        listed.insert(listed.end(), c.bad.begin(), c.bad.end());
        const Contents before = contents(disk.backing_file(), listed);

        std::string report = read_report(sandbox, std::string("first-") + std::to_string(&c - cases));
        ASSERT_FALSE(report.empty());
        if (c.entries_repeated)
            report = with_entries_repeated(report, sandbox.seal_key_dir());
        const std::string kept = dir_ + "/rewrites-" + std::to_string(&c - cases);
        fs::create_directory(kept);
        const rig::Result r =
            cli(sandbox, {"--rewrite-failing", report, "--destroy", "/dev/sdv", "--no-smart", "--report", kept});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
        for (const char *line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        EXPECT_EQ(r.out.find("not written"), std::string::npos) << "every named sector failed to read\n" << r.out;

        const Contents after = contents(disk.backing_file(), listed);
        EXPECT_TRUE(after.outside == before.outside) << "a byte outside the failing sectors changed";
        EXPECT_TRUE(after.inside_zero);
        EXPECT_FALSE(before.inside_zero);

        // Its own report, and a read test afterwards that agrees with it.
        std::vector<fs::path> reports(fs::directory_iterator(kept), fs::directory_iterator{});
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].filename().string().find("-rewrite.json"), std::string::npos);
        std::ifstream in(reports[0]);
        const json rewrite = json::parse(in);
        EXPECT_EQ(rewrite["test"], "rewrite");
        EXPECT_EQ(rewrite["sectors_still_failing"], c.bad.empty() ? 0 : 1);
        const rig::Result retest = cli(sandbox, {"--read", "/dev/sdv", "--no-smart", "--quiet"});
        EXPECT_EQ(retest.exit_status, c.retest_status) << retest.out;
        EXPECT_TRUE(rig::loop_detaches(disk.device()));
    }
}

// A kept report edited and sealed again as root of the machine could, kept
// beside the original; its path.
std::string edited(const std::string &path, const std::string &name, const std::function<void(json &)> &edit,
                   const std::string &key_dir)
{
    std::ifstream in(path);
    json report = json::parse(in);
    edit(report);
    report.erase("seal");
    const std::string out = fs::path(path).parent_path() / name;
    std::ofstream(out) << report_test::resealed(report.dump() + "\n", key_dir);
    return out;
}

// The entry that claims the whole of a 64 MiB disk as block 0's failing
// sectors.
json whole_disk_entry(uint64_t sectors)
{
    return {{"kind", "io"}, {"phase", "read"},  {"offset", 0},
            {"lba", 0},     {"errno", 5},       {"error", "Input/output error"},
            {"sectors", json::array({{{"lba", 0}, {"count", sectors}}})}};
}

// Whatever the report says, a sector that reads well is never written: the
// healthy report of the disk with a failing entry added (as found, with its
// counts made to agree, with its sectors inside the block they name), and
// the genuine report of another disk of the same size without a serial.
TEST_F(Rewrite, AReportNeverMakesAReadableSectorBeWritten)
{
    constexpr uint64_t BIG = 1024 * BLOCK;  // 64 MiB, 131072 sectors
    rig::TestDisk disk(BIG);
    rig::FaultyDisk other(BIG, {}, {}, {}, {{}, {{1153, 1154}}});
    disk.fill_pattern(21);
    other.fill_pattern(22);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    sandbox.add_disk("sdw", other.device(), other.size());
    const std::string healthy = read_report(sandbox, "healthy");
    const std::string foreign = read_report(sandbox, "foreign", {}, "/dev/sdw");
    ASSERT_FALSE(healthy.empty());
    ASSERT_FALSE(foreign.empty());
    const auto add_entry = [](uint64_t sectors, bool counts_agree) {
        return [sectors, counts_agree](json &report) {
            report["errors"].push_back(whole_disk_entry(sectors));
            if (counts_agree) {
                report["classes"]["error"] = 1;
                report["narrowing"]["blocks_total"] = 1;
                report["narrowing"]["blocks_done"] = 1;
                report["narrowing"]["failing_sectors"] = sectors;
            }
        };
    };
    const struct {
        const char *name;
        std::string report;
        int exit_status;
        const char *said;  // on standard error when refused, else on standard output
        std::vector<std::string> extra = {};
    } cases[] = {
        {"crafted", edited(healthy, "crafted.json", add_entry(BIG / 512, false), sandbox.seal_key_dir()), 1,
         "cannot steer a rewrite: it counts 0 failing blocks and lists 1; nothing written"},
        {"crafted, its counts made to agree",
         edited(healthy, "agreeing.json", add_entry(BIG / 512, true), sandbox.seal_key_dir()), 1,
         "cannot steer a rewrite: it lists LBA 0-131071 as failing sectors of block 0, whose sectors are LBA "
         "0-127; nothing written"},
        {"crafted, inside its block", edited(healthy, "inside.json", add_entry(128, true), sandbox.seal_key_dir()), 0,
         "    LBA 0-127: readable, not written\n"},
        // The same size, the same sector size and no serial on either side:
        // refused by its kernel name and number, and when the user says it
        // is the disk, still nothing readable is written.
        {"another disk's genuine report", foreign, 1, "no serial or WWN is known of both"},
        {"another disk's genuine report, --same-disk", foreign, 0, "    LBA 1153-1154: readable, not written\n",
         {"--same-disk"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = rig::checksum(disk.backing_file(), BIG);
        std::vector<std::string> args = {"--rewrite-failing", c.report, "--destroy", "/dev/sdv", "--no-smart"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const rig::Result r = cli(sandbox, args);
        EXPECT_EQ(rig::checksum(disk.backing_file(), BIG), before) << "a readable byte changed\n" << r.out;
        EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
        EXPECT_NE((c.exit_status == 0 ? r.out : r.err).find(c.said), std::string::npos) << r.out << r.err;
        if (c.exit_status == 0) {
            EXPECT_NE(r.out.find("  Rewritten: 0 of "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("  Result:   every named sector reads well: nothing was written\n"),
                      std::string::npos)
                << r.out;
        }
    }
    EXPECT_TRUE(rig::loop_detaches(disk.device()));
}

TEST_F(Rewrite, TheDrivesSectorCountersBeforeAndAfterAreShown)
{
    rig::FaultyDisk disk(DISK_BYTES, {}, {}, {}, {{}, {{1153, 1154}}});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const std::string report = read_report(sandbox, "first");
    ASSERT_FALSE(report.empty());
    // The drive reallocates its two pending sectors as they are written.
    report_test::SmartctlStandIn smartctl(
        {{report_test::smartctl_fixture_with("ata-healthy.json", {{"ata_197", 2}}), 0},
         {report_test::smartctl_fixture_with("ata-healthy.json", {{"ata_5", 2}, {"ata_197", 0}}), 0}});
    const rig::Result r =
        cli(sandbox, {"--rewrite-failing", report, "--destroy", "/dev/sdv"}, {smartctl.path_env()});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  SMART:    reallocated sectors (ATA attribute 5) 0 -> 2, current pending sectors (ATA "
                         "attribute 197) 2 -> 0, offline uncorrectable sectors (ATA attribute 198) 0 -> 0\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(smartctl.calls(), 2);
}

TEST_F(Rewrite, NothingIsWrittenWithoutTheRightReportAndDisk)
{
    rig::FaultyDisk disk(DISK_BYTES, {}, {}, {}, {{}, {{1153, 1154}}});
    rig::FaultyDisk other(DISK_BYTES + BLOCK, {}, {}, {}, {{}, {{1153, 1154}}});
    // The same size and the same pending sectors, another serial.
    rig::FaultyDisk twin(DISK_BYTES, {}, {}, {}, {{}, {{1153, 1154}}});
    disk.fill_pattern(3);
    other.fill_pattern(4);
    twin.fill_pattern(5);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    sandbox.add_disk("sdw", other.device(), other.size());
    sandbox.add_disk("sdx", twin.device(), twin.size());
    std::ofstream(sandbox.dir() + "/sys-block/sdv/device/serial") << "SER-A\n";
    std::ofstream(sandbox.dir() + "/sys-block/sdx/device/serial") << "SER-B\n";
    const std::string narrowed = read_report(sandbox, "narrowed");
    const std::string whole_blocks = read_report(sandbox, "whole-blocks", {"--narrow", "none"});
    ASSERT_FALSE(narrowed.empty());
    ASSERT_FALSE(whole_blocks.empty());
    const std::string not_json = dir_ + "/not.json";
    std::ofstream(not_json) << "{\"report_version\": 2,";

    const Contents disk_before = contents(disk.backing_file(), {});
    const Contents other_before = contents(other.backing_file(), {});
    const Contents twin_before = contents(twin.backing_file(), {});
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {"another disk's report", {"--rewrite-failing", narrowed, "--destroy", "/dev/sdw"},
         "/dev/sdw is not the disk of"},
        {"a disk of the same size with another serial", {"--rewrite-failing", narrowed, "--destroy", "/dev/sdx"},
         "SER-B"},
        {"a report without sectors", {"--rewrite-failing", whole_blocks, "--destroy", "/dev/sdv"},
         "names no failing sectors"},
        {"no --destroy", {"--rewrite-failing", narrowed}, "needs --destroy DEVICE"},
        {"two --destroy", {"--rewrite-failing", narrowed, "--destroy", "/dev/sdv", "--destroy", "/dev/sdw"},
         "needs --destroy DEVICE"},
        {"a DEVICE operand", {"--rewrite-failing", narrowed, "--destroy", "/dev/sdv", "/dev/sdv"}, "a device"},
        {"not a report", {"--rewrite-failing", not_json, "--destroy", "/dev/sdv"}, "not.json"},
        {"no such report", {"--rewrite-failing", dir_ + "/none.json", "--destroy", "/dev/sdv"}, "none.json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const rig::Result r = cli(sandbox, c.args);
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(contents(disk.backing_file(), {}).outside == disk_before.outside);
    EXPECT_TRUE(contents(other.backing_file(), {}).outside == other_before.outside);
    EXPECT_TRUE(contents(twin.backing_file(), {}).outside == twin_before.outside);
}

}  // namespace
