// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --write-zeros --verify end to end: the changed blocks of a
// fault disk are reported in the summary and the JSON line with the offset
// of their first wrong byte and make the disk failing (status 2); a
// wrapping disk is failing; a clean one healthy with every byte zero; with
// --range the check writes nothing outside the range.
#include <nlohmann/json.hpp>

#include <map>
#include <regex>

#include "fault_support.h"

namespace {

using rig::kBlock;

class UnattendedVerify : public fault::FaultTest {
protected:
    rig::Result cli(const rig::Sandbox &sandbox, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {fault::cli_path(), "--write-zeros", "/dev/sdv", "--destroy",
                                         "/dev/sdv", "--no-smart", "--quiet", "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        return rig::run(sandbox.command(argv), "", 60, program_env());
    }
};

// block -> mismatch_offset of the JSON line's mismatch entries.
std::map<uint64_t, uint64_t> reported_mismatches(const nlohmann::json &report)
{
    std::map<uint64_t, uint64_t> found;
    for (const auto &e : report["errors"])
        if (e["kind"] == "mismatch")
            found[e["offset"].get<uint64_t>() / kBlock] = e["mismatch_offset"].get<uint64_t>();
    return found;
}

// The summary's list of blocks read back other than written.
std::map<uint64_t, uint64_t> summary_mismatches(const std::string &summary)
{
    std::map<uint64_t, uint64_t> found;
    const std::regex entry("    block (\\d+), offset \\d+, LBA \\d+: first wrong byte at offset (\\d+)");
    for (std::sregex_iterator it(summary.begin(), summary.end(), entry), end; it != end; ++it)
        found[std::stoull((*it)[1])] = std::stoull((*it)[2]);
    return found;
}

constexpr uint64_t BLOCKS = 128;

TEST_F(UnattendedVerify, ChangedBlocksAreMismatchesWithTheirFirstWrongByteAndTheDiskFails)
{
    const struct {
        const char *what;
        rig::ReadBackFaults faults;
        int status;
        std::map<uint64_t, uint64_t> mismatches;  // empty with wrap: checked apart
    } cases[] = {
        {"clean", {}, 0, {}},
        {"two changed blocks", {{{9, 9, 17}, {100, 100, 60000}}, false}, 2,
         {{9, 9 * kBlock + 17}, {100, 100 * kBlock + 60000}}},
        {"second half wraps onto the first", {{}, true}, 2, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rig::FaultyDisk disk(BLOCKS * kBlock, {}, {}, c.faults);
        disk.fill_pattern(9);
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        const rig::Result r = cli(sandbox, {"--verify"});
        ASSERT_EQ(r.exit_status, c.status) << r.out << r.err;

        const nlohmann::json report = nlohmann::json::parse(r.out);
        EXPECT_EQ(report["verdict"], c.status == 0 ? "healthy" : "failing");
        const std::map<uint64_t, uint64_t> reported = reported_mismatches(report);
        if (c.faults.wrap) {
            ASSERT_FALSE(reported.empty());
            EXPECT_LT(reported.rbegin()->first, BLOCKS / 2);
        } else {
            EXPECT_EQ(reported, c.mismatches);
        }
        EXPECT_EQ(report["classes"]["mismatch"], reported.size());
        // The summary lists the first 20, then a count.
        std::map<uint64_t, uint64_t> first_20;
        for (const auto &[block, offset] : reported)
            if (first_20.size() < 20)
                first_20[block] = offset;
        EXPECT_EQ(summary_mismatches(r.err), first_20) << r.err;
        if (reported.size() > 20) {
            EXPECT_NE(r.err.find("    ... and " + std::to_string(reported.size() - 20) + " more\n"),
                      std::string::npos) << r.err;
        }
        EXPECT_NE(r.err.find("  Verified: 128 of 128 blocks read back"), std::string::npos) << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(rig::all_zero(disk.backing_file(), disk.size()));
        }
    }
}

TEST_F(UnattendedVerify, WithARangeNothingOutsideItIsWritten)
{
    rig::FaultyDisk disk(BLOCKS * kBlock, {}, {});
    disk.fill_pattern(4);
    const std::string before_range = rig::checksum(disk.backing_file(), 20 * kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    // Blocks 20 to 29 (sectors 2560-3839).
    const rig::Result r = cli(sandbox, {"--verify", "--range", "2560-3839"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("  Verified: 10 of 10 blocks read back"), std::string::npos) << r.err;
    EXPECT_EQ(rig::checksum(disk.backing_file(), 20 * kBlock), before_range);
    const std::string content = [&] {
        std::string bytes(BLOCKS * kBlock, '\0');
        FILE *f = std::fopen(disk.backing_file().c_str(), "rb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
            std::fclose(f);
        }
        return bytes;
    }();
    EXPECT_EQ(content.find_first_not_of('\0', 20 * kBlock), 30 * kBlock) << "the range is not all zero";
    EXPECT_NE(content.find_first_not_of('\0', 30 * kBlock), std::string::npos);
    EXPECT_NE(content.substr(30 * kBlock, kBlock), std::string(kBlock, '\0')) << "the block after the range was written";
}

}  // namespace
