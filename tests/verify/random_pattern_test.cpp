// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --write-zeros --pattern random --verify end to end on the
// rig's fault disks: the disk holds each block's pattern of the seed the
// report names, the read-back finds exactly the blocks that failed and the
// ones changed (at their changed byte), and on a disk whose capacity wraps
// at any block it names, at each block that lost its data, the block whose
// data it holds; at every depth.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fault_support.h"
#include "dp_pattern.h"
#include "record/write_pattern.h"
#include "report_support.h"

namespace {

using rig::kBlock;

// Blocks are 64 KiB, so each disk here is 4 MiB, or 8192 sectors of 512 bytes. The block numbers
// in the tests must stay below this, and the text expected from --check-only spells out the
// resulting sizes.
constexpr uint64_t BLOCKS = 64;

class RandomPattern : public fault::FaultTest {
protected:
    // Puts the caller's options after the fixed ones. With --json the report is all of stdout, so
    // the tests can parse r.out as it is, while the summary for people arrives in r.err.
    rig::Result cli(const rig::Sandbox &sandbox, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {fault::cli_path(), "--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv",
                                         "--pattern", "random", "--no-smart", "--quiet", "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        return rig::run(sandbox.command(argv), "", 60, program_env());
    }
};

// Options to append after --verify. The empty entry leaves the depth to the program's default, so
// a loop must check empty() before it takes back() for its trace.
const std::vector<std::vector<std::string>> kDepthOptions = {{}, {"--queue-depth", "4"}, {"--queue-depth", "auto"}};

// The defaulted comparison covers all four fields, which lets a whole map of entries be checked
// with one EXPECT_EQ: a missing, extra or differing block fails it.
struct Entry {
    std::string kind, phase;
    uint64_t at = 0;       // mismatch_offset of a mismatch, errno of an io entry
    uint64_t data_of = 0;  // a mismatch's data_of_offset, or UINT64_MAX
    bool operator==(const Entry &) const = default;
};

// Keys each error by block number, so the order of the report's list does not matter. A later
// entry for the same block replaces the earlier one.
std::map<uint64_t, Entry> entries_of(const nlohmann::json &report)
{
    std::map<uint64_t, Entry> found;
    for (const auto &e : report["errors"]) {
        Entry entry{e["kind"], e["phase"], 0, UINT64_MAX};
        entry.at = e["kind"] == "mismatch" ? e["mismatch_offset"].get<uint64_t>() : e["errno"].get<uint64_t>();
        // The key has to be looked for first, since operator[] on a const json must not be given a
        // missing one. Without it the entry keeps UINT64_MAX, which stands for no source block.
        if (e.contains("data_of_offset"))
            entry.data_of = e["data_of_offset"];
        // Offsets are in bytes from the start of the disk: 2621440 / 65536 gives block 40.
        found[e["offset"].get<uint64_t>() / kBlock] = entry;
    }
    return found;
}

// Returns the whole block or, when opening, seeking or reading in full fails, an empty string,
// which cannot equal a 64 KiB pattern.
std::string block_read(const std::string &path, uint64_t block)
{
    std::string bytes(kBlock, '\0');
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "";
    const bool read = std::fseek(f, static_cast<long>(block * kBlock), SEEK_SET) == 0 &&
                      std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    return read ? bytes : "";
}

std::string pattern_of(uint64_t seed, uint64_t block)
{
    std::vector<uint64_t> words(kBlock / 8);
    // The block number goes into the fill along with the seed, so the expected bytes depend on
    // where the block lies.
    dp_pattern_fill(words.data(), kBlock, seed, block);
    return std::string(reinterpret_cast<const char *>(words.data()), kBlock);
}

TEST_F(RandomPattern, FindsExactlyTheFailingAndChangedBlocks)
{
    // A corrupt range is first block, last block and changed byte within the block: {50, 51,
    // 65535} changes the last byte of two blocks.
    const rig::ReadBackFaults faults{.corrupt = {{9, 9, 17}, {50, 51, 65535}},
                                     .unreadable = {{30, 31}},
                                     .unwritable = {{20, 20}}};
    // Mismatches are placed by absolute byte, so block 9 is expected at 9 * 65536 + 17 = 589841.
    // Errno 5 is EIO. Block 20 appears once, for its write, and not again for the read-back.
    const std::map<uint64_t, Entry> expected = {
        {9, {"mismatch", "read_back", 9 * kBlock + 17, UINT64_MAX}},
        {20, {"io", "write", 5, UINT64_MAX}},
        {30, {"io", "read_back", 5, UINT64_MAX}},
        {31, {"io", "read_back", 5, UINT64_MAX}},
        {50, {"mismatch", "read_back", 50 * kBlock + 65535, UINT64_MAX}},
        {51, {"mismatch", "read_back", 51 * kBlock + 65535, UINT64_MAX}},
    };
    for (const std::vector<std::string> &depth : kDepthOptions) {
        SCOPED_TRACE(depth.empty() ? "no --queue-depth" : "--queue-depth " + depth.back());
        // A new disk for each depth, so that nothing an earlier run wrote can pass for this run's
        // data.
        rig::FaultyDisk disk(BLOCKS * kBlock, {}, {}, faults);
        disk.fill_pattern(3);
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        std::vector<std::string> args = {"--verify"};
        args.insert(args.end(), depth.begin(), depth.end());
        const rig::Result r = cli(sandbox, args);
        ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
        EXPECT_EQ(report_test::schema_problems(r.out), "");
        const nlohmann::json report = nlohmann::json::parse(r.out);
        EXPECT_EQ(report["verdict"], "failing");
        EXPECT_EQ(report["pattern"], "random");
        EXPECT_EQ(entries_of(report), expected);
        EXPECT_EQ(report["verify"]["mismatches"], 3);
        EXPECT_EQ(report["verify"]["unreadable"], 2);
        // Six blocks drop out: 9, 50 and 51 mismatched, 30 and 31 unreadable, 20 never written.
        // That leaves 58.
        EXPECT_EQ(report["verify"]["verified"], BLOCKS - 6);
        EXPECT_TRUE(report["verify"]["wrap"].is_null());
        // What the disk holds is each block's pattern of the report's seed.
        const std::optional<uint64_t> seed = pattern_seed_parse(report["pattern_seed"].get<std::string>());
        ASSERT_TRUE(seed.has_value()) << report["pattern_seed"];
        EXPECT_NE(r.err.find("  Pattern:  random, seed " + report["pattern_seed"].get<std::string>() + "\n"),
                  std::string::npos)
            << r.err;
        // The first and last blocks, a corrupt one and an unreadable one. The last two still match
        // in the backing file because their faults act on reading, not on what was stored.
        for (uint64_t block : {uint64_t{0}, uint64_t{9}, uint64_t{31}, BLOCKS - 1})
            EXPECT_EQ(block_read(disk.backing_file(), block), pattern_of(*seed, block)) << "block " << block;
        EXPECT_NE(block_read(disk.backing_file(), 20), pattern_of(*seed, 20)) << "the unwritable block";
    }
}

// Blocks 40 to 63 land on blocks 0 to 23: those hold the data of the block
// 40 after them, and 40 to 63 read their own data back through the wrap.
TEST_F(RandomPattern, WrapAtAnyBlockNamesTheBlockWhoseDataIsFound)
{
    constexpr uint64_t WRAP_AT = 40;
    for (const std::vector<std::string> &depth : kDepthOptions) {
        SCOPED_TRACE(depth.empty() ? "no --queue-depth" : "--queue-depth " + depth.back());
        rig::FaultyDisk disk(BLOCKS * kBlock, {}, {}, rig::ReadBackFaults{.corrupt = {}, .wrap_at = WRAP_AT});
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        std::vector<std::string> args = {"--verify"};
        args.insert(args.end(), depth.begin(), depth.end());
        const rig::Result r = cli(sandbox, args);
        ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
        EXPECT_EQ(report_test::schema_problems(r.out), "");
        const nlohmann::json report = nlohmann::json::parse(r.out);
        std::map<uint64_t, Entry> expected;
        // Block 0 should hold block 40's data and block 23 that of block 63. The + 8 expects two
        // blocks' patterns of one seed to agree in their first eight bytes and differ at the next.
        for (uint64_t b = 0; b < BLOCKS - WRAP_AT; ++b)
            expected[b] = {"mismatch", "read_back", b * kBlock + 8, (b + WRAP_AT) * kBlock};
        EXPECT_EQ(entries_of(report), expected);
        // Blocks 24 to 39 were not overwritten and 40 to 63 find their own data through the wrap:
        // 16 + 24 = 40.
        EXPECT_EQ(report["verify"]["verified"], WRAP_AT);
        EXPECT_NE(r.err.find("    block 0, offset 0, LBA 0: holds the data of block 40 (offset 2621440)\n"),
                  std::string::npos)
            << r.err;
        bool reason_named = false;
        // Other reasons may stand in the list, so one containing this text is enough.
        for (const auto &reason : report["reasons"])
            reason_named |= reason.get<std::string>().find("hold another block's data: the first, at offset 0, "
                                                           "holds that of offset 2621440") != std::string::npos;
        EXPECT_TRUE(reason_named) << report["reasons"];
    }
}

// --check-only says which data the test would write, and writes nothing.
TEST_F(RandomPattern, CheckOnlySaysTheRandomPattern)
{
    rig::FaultyDisk disk(BLOCKS * kBlock, {}, {});
    disk.fill_pattern(6);
    // Taken after the fill and before the run, so the same sum afterwards shows that the contents
    // did not change.
    const std::string before = rig::checksum(disk.backing_file(), disk.size());
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const rig::Result r = cli(sandbox, {"--verify", "--check-only"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // This line is the whole of stdout even though cli() passes --json. 64 blocks of 128 sectors
    // end at sector 8191.
    EXPECT_EQ(r.out, "/dev/sdv: would be written with the random pattern: 64 blocks of 64 KiB, sectors 0-8191\n");
    EXPECT_EQ(rig::checksum(disk.backing_file(), disk.size()), before);
}

}  // namespace
