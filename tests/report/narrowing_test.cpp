// SPDX-License-Identifier: GPL-2.0-or-later
// Narrowing: single bad sectors inside 64 KiB blocks found exactly, at
// 512- and 4096-byte logical sectors, in the report's LBAs of the device's
// own sectors; the bad-block list then names only the file-system blocks
// that hold them, as mke2fs -l takes it on the disk itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>

#include "report_support.h"
#include "rig.h"

namespace {

namespace fs = std::filesystem;
using report_test::read_file;
using nlohmann::json;

// Puts failing sectors at known places on a simulated disk, runs vardo-cli over it and compares
// the sectors in the report, the bad-block list and the summary with those places. The Narrowing
// fixture's report() finds the report and its list for every test that expects one. Three units
// are in play: 64 KiB test blocks, the device's logical sectors, and the file-system blocks of the
// list. At 512 bytes a sector, block n starts at LBA n * 128. Other tests cover reads that stop
// early, the limit on narrowed blocks, and options that are refused.
constexpr uint64_t BLOCK = 65536;
constexpr double RUN_TIMEOUT_S = 60;

class Narrowing : public report_test::ReportFolderTest {
protected:
    // The one report of the folder and the path of its bad-block list.
    json report(std::string *list) const
    {
        // Takes the first report it meets, so the folder must hold just one. Without any it
        // returns JSON null and leaves *list as it was.
        for (const auto &entry : fs::directory_iterator(dir_))
            if (entry.path().extension() == ".json") {
                *list = entry.path().string().substr(0, entry.path().string().size() - 5) + ".badblocks";
                return json::parse(read_file(entry.path()));
            }
        return nullptr;
    }
};

// Mind the units: bad is in 512-byte sectors whatever the device's sector size, errors in the
// device's own sectors, and badblocks in 4096-byte blocks.
struct Case {
    const char *name;
    unsigned logical_sector_bytes;
    std::vector<rig::SectorRange> bad;  // in 512-byte sectors
    std::vector<std::string> extra;     // options
    // Each failing block: its LBA and its sectors (in the device's sectors),
    // "null" when it was not narrowed.
    json errors;
    std::string badblocks;  // at --fs-block-size 4096
    const char *summary;    // a line of the summary
};

TEST_F(Narrowing, FailingSectorsAreFoundExactlyAndOnlyTheirFileSystemBlocksListed)
{
    // Sectors 1153-1154 lie in block 9, which starts at LBA 9 * 128 = 1152, and in file-system
    // block 1153 / 8 = 144. With 4096-byte sectors, 6000-6015 become LBAs 750-751 in block 46,
    // which starts at LBA 736. Without narrowing all of block 9 is listed: 1152 / 8 = 144 up to
    // 159.
    const Case cases[] = {
        {"512-byte sectors", 512, {{1153, 1154}, {3000, 3000}}, {},
         json::parse(R"([{"lba": 1152, "sectors": [{"lba": 1153, "count": 2}]},
                         {"lba": 2944, "sectors": [{"lba": 3000, "count": 1}]}])"),
         "144\n375\n", "block 9, offset 589824, LBA 1152: EIO Input/output error, sectors 1153-1154"},
        {"4096-byte sectors", 4096, {{2050, 2050}, {6000, 6015}}, {},
         json::parse(R"([{"lba": 256, "sectors": [{"lba": 256, "count": 1}]},
                         {"lba": 736, "sectors": [{"lba": 750, "count": 2}]}])"),
         "256\n750\n751\n", "block 46, offset 3014656, LBA 736: EIO Input/output error, sectors 750-751"},
        {"not narrowed", 512, {{1153, 1154}}, {"--narrow", "none"},
         json::parse(R"([{"lba": 1152, "sectors": null}])"),
         "144\n145\n146\n147\n148\n149\n150\n151\n152\n153\n154\n155\n156\n157\n158\n159\n",
         "block 9, offset 589824, LBA 1152: EIO Input/output error\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        empty_folder();
        // A new disk for each case, as mke2fs below writes to it. The faults are given by sector,
        // not by whole block, so most of each failing block can still be read.
        rig::FaultyDisk disk(64 * BLOCK, {}, {}, {}, {c.bad, {}, c.logical_sector_bytes});
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        std::vector<std::string> args = {VARDO_CLI_PATH, "--read", "/dev/sdv", "--no-smart", "--report", dir_,
                                         "--fs-block-size", "4096"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const rig::Result r = rig::run(sandbox.command(args), "", RUN_TIMEOUT_S);
        EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;

        std::string list_path;
        const json kept = report(&list_path);
        ASSERT_TRUE(kept.is_object());
        EXPECT_EQ(report_test::schema_problems(kept.dump()), "");
        EXPECT_EQ(kept["range"]["logical_sector_bytes"], c.logical_sector_bytes);
        // The last LBA follows the sector size: 8191 at 512 bytes, 1023 at 4096.
        EXPECT_EQ(kept["range"]["last_lba"], 64 * BLOCK / c.logical_sector_bytes - 1);
        // Keeps only the two fields under test, so the comparison covers the number and order of
        // the errors but not their other details.
        json found = json::array();
        for (const json &e : kept["errors"])
            found.push_back({{"lba", e["lba"]}, {"sectors", e["sectors"]}});
        EXPECT_EQ(found, c.errors);
        const std::string list = read_file(list_path);
        EXPECT_EQ(list, c.badblocks);

        // The file system made on the disk itself keeps off exactly those blocks.
        const rig::Result made =
            rig::run({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-l", list_path, disk.device()}, "", 60);
        ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
        // dumpe2fs -b prints the bad blocks the file system has recorded, one on a line, so its
        // output can be compared with the list as text. This holds only while mke2fs's -b equals
        // --fs-block-size, as the numbers count blocks of that size.
        const rig::Result shown = rig::run({"dumpe2fs", "-b", disk.device()}, "", 60);
        EXPECT_EQ(shown.out, list);
    }
}

TEST_F(Narrowing, TheNarrowingIsInTheReport)
{
    // Blocks 10 to 12 fail in full: 3 * 128 = 384 failing sectors.
    rig::FaultyDisk disk(64 * BLOCK, {{10, 12}}, {});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const rig::Result r = rig::run(
        sandbox.command({VARDO_CLI_PATH, "--read", "/dev/sdv", "--no-smart", "--report", dir_}), "", RUN_TIMEOUT_S);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    std::string list;
    const json kept = report(&list);
    ASSERT_TRUE(kept.is_object());
    EXPECT_EQ(kept["narrowing"],
              json::parse(R"({"limit": 256, "blocks_total": 3, "blocks_done": 3, "failing_sectors": 384,
                              "interrupted": false, "not_narrowed": null})"));
    // The second error is block 11, from LBA 11 * 128 = 1408; its 128 bad sectors are joined in
    // one range.
    EXPECT_EQ(kept["errors"][1]["sectors"], json::parse(R"([{"lba": 1408, "count": 128}])"));
}

// Checks before it sleeps, so a condition already met returns at once; gives false after about 20
// seconds.
bool wait_for(const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The sectors the kernel has read from the device since it was attached.
uint64_t sectors_read(const std::string &device)
{
    // The third number in the kernel's stat file is the sectors read, counted in units of 512
    // bytes whatever the device's sector size.
    std::istringstream stat(read_file("/sys/class/block/" + fs::path(device).filename().string() + "/stat"));
    uint64_t reads = 0, merged = 0, sectors = 0;
    stat >> reads >> merged >> sectors;
    return sectors;
}

// A read that ends before its range's end: stopped by the test itself it
// narrows what it found; stopped by a signal, or on a disk that went, it
// says why it did not.
TEST_F(Narrowing, AStoppedReadNarrowsWhatItFoundOrSaysWhyNot)
{
    // narrowing holds only the keys to compare, and sectors has one entry for each failing block,
    // null where it was not narrowed.
    struct StopCase {
        const char *name;
        std::vector<std::string> args;
        std::optional<uint64_t> vanish_at;
        bool signal;  // SIGINT once the slow blocks after block 12 are reached
        const char *state;
        json narrowing;  // blocks_total, blocks_done, not_narrowed
        json sectors;    // of each failing block, in disk order
        const char *summary;
    };
    // The bad sectors lie in blocks 9, 23 and 46. Two errors end the first read at block 23, so
    // block 46 is never found; the other two reads end with block 9 alone, hence a blocks_total of
    // 1.
    const StopCase cases[] = {
        {"--max-errors", {"--max-errors", "2"}, std::nullopt, false, "stopped",
         json::parse(R"({"blocks_total": 2, "blocks_done": 2, "not_narrowed": null})"),
         json::parse(R"([[{"lba": 1153, "count": 2}], [{"lba": 3000, "count": 1}]])"),
         "block 23, offset 1507328, LBA 2944: EIO Input/output error, sector 3000"},
        {"signal", {}, std::nullopt, true, "interrupted",
         json::parse(R"({"blocks_total": 1, "blocks_done": 0, "not_narrowed": "stopped"})"), json::parse("[null]"),
         "  Not narrowed: stopped; the bad-block list names the failing blocks whole"},
        {"vanished", {}, 16, false, "stopped",
         json::parse(R"({"blocks_total": 1, "blocks_done": 0, "not_narrowed": "the disk stopped answering"})"),
         json::parse("[null]"), "  Not narrowed: the disk stopped answering; the bad-block list names"},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        empty_folder();
        rig::SectorFaults sectors;
        sectors.bad = {{1153, 1154}, {3000, 3000}, {6000, 6000}};
        std::vector<rig::SlowRange> slow;
        // From block 12 on each block takes 40 ms, over 4 seconds for the rest of the disk, which
        // leaves time for the signal to land during the read.
        if (c.signal)
            slow.push_back({12, 127, 40});
        rig::FaultyDisk disk(128 * BLOCK, {}, slow, {}, sectors);
        if (c.vanish_at)
            disk.vanish_at(*c.vanish_at);
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        std::vector<std::string> argv = {VARDO_CLI_PATH, "--read", "/dev/sdv", "--no-smart", "--report", dir_};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The counter runs from when the device was attached, so only its growth from here on
        // belongs to the program.
        const uint64_t before = sectors_read(disk.device());
        rig::Child cli(sandbox.command(argv));
        if (c.signal) {
            // 14 blocks of 128 sectors put the read past bad block 9 and into the slow range, but
            // short of bad block 23.
            ASSERT_TRUE(wait_for([&] { return sectors_read(disk.device()) >= before + 14 * 128; }));
            cli.signal(SIGINT);
        }
        int status = -1, signo = -1;
        ASSERT_TRUE(cli.wait_exit(RUN_TIMEOUT_S, &status, &signo)) << cli.stderr_text();
        // All three give 2, the interrupted one as well: a failing block already found decides the
        // status.
        EXPECT_EQ(status, 2) << cli.stderr_text();
        std::string list;
        const json kept = report(&list);
        ASSERT_TRUE(kept.is_object());
        EXPECT_EQ(kept["state"], c.state);
        for (const auto &[key, value] : c.narrowing.items())
            EXPECT_EQ(kept["narrowing"][key], value) << key;
        json found = json::array();
        for (const json &e : kept["errors"])
            found.push_back(e["sectors"]);
        EXPECT_EQ(found, c.sectors);
        EXPECT_NE(cli.stdout_text().find(c.summary), std::string::npos) << cli.stdout_text();
    }
}

// More failing blocks than the default limit: exactly the first 256 in
// disk order are read sector by sector, the rest stay whole blocks.
TEST_F(Narrowing, TheFirstBlocksUpToTheLimitAreNarrowed)
{
    // 259 failing blocks, 2 to 260, on a disk of 264, so good blocks lie on both sides of them.
    constexpr uint64_t kLimit = 256, kFailing = kLimit + 3;
    rig::FaultyDisk disk((kFailing + 5) * BLOCK, {{2, 2 + kFailing - 1}}, {});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const rig::Result r = rig::run(
        sandbox.command({VARDO_CLI_PATH, "--read", "/dev/sdv", "--no-smart", "--report", dir_}), "", RUN_TIMEOUT_S);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    std::string list;
    const json kept = report(&list);
    ASSERT_TRUE(kept.is_object());
    // The total counts the blocks chosen for narrowing, not the 259 that failed.
    EXPECT_EQ(kept["narrowing"]["blocks_total"], kLimit);
    EXPECT_EQ(kept["narrowing"]["blocks_done"], kLimit);
    ASSERT_EQ(kept["errors"].size(), kFailing);
    // Block 257, at LBA 32896, is the last one narrowed (i = 255); block 258, at LBA 33024, is the
    // first left whole. Every sector of a narrowed block fails, so its range is the full 128.
    for (uint64_t i = 0; i < kFailing; ++i) {
        const json &e = kept["errors"][i];
        EXPECT_EQ(e["lba"], (2 + i) * 128);
        if (i < kLimit)
            EXPECT_EQ(e["sectors"], json::array({{{"lba", (2 + i) * 128}, {"count", 128}}})) << i;
        else
            EXPECT_TRUE(e["sectors"].is_null()) << i;
    }
}

TEST_F(Narrowing, ItIsOnlyForAReadTest)
{
    rig::TestDisk disk(16 * BLOCK);
    // A pattern that is not zeros, so that a write of zeros would change the checksum.
    disk.fill_pattern(7);
    const std::string before = rig::checksum(disk.device(), disk.size());
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    // A value that does not exist, a write test and a mere listing. The write is confirmed with
    // --destroy, so --narrow is the only thing left to refuse it for.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--read", "/dev/sdv", "--narrow", "some"},
             {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv", "--narrow", "all"},
             {"--list", "--narrow", "all"}}) {
        args.insert(args.begin(), VARDO_CLI_PATH);
        const rig::Result r = rig::run(sandbox.command(args), "", RUN_TIMEOUT_S);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("--narrow"), std::string::npos) << r.err;
    }
    // Shows that the refusal of the write test came before anything was written.
    EXPECT_EQ(rig::checksum(disk.device(), disk.size()), before);
}

}  // namespace
