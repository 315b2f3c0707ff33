// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --write-zeros --verify end to end: the changed blocks of a
// fault disk are reported in the summary and the JSON line with the offset
// of their first wrong byte and make the disk failing (status 2); a
// wrapping disk is failing, its fake half marked and where its writes land
// said; a clean one healthy with every byte zero; with --range the check
// writes nothing outside the range. At every --queue-depth the read-back
// runs at the zero-fill's depth (auto's choice) and finds the same; stopped
// during it, it leaves no stamp behind.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "fault_support.h"
#include "report_support.h"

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

// The read-back's depth options: none (one block at a time), and queued.
const std::vector<std::vector<std::string>> kDepthOptions = {
    {}, {"--queue-depth", "1"}, {"--queue-depth", "4"}, {"--queue-depth", "32"}, {"--queue-depth", "auto"}};

std::string depth_name(const std::vector<std::string> &options)
{
    return options.empty() ? "no --queue-depth" : "--queue-depth " + options.back();
}

TEST_F(UnattendedVerify, ChangedBlocksAreMismatchesWithTheirFirstWrongByteAndTheDiskFails)
{
    const struct {
        const char *what;
        rig::ReadBackFaults faults;
        int status;
        std::map<uint64_t, uint64_t> mismatches;  // empty with wrap: checked apart
        uint64_t verified;
    } cases[] = {
        {"clean", {}, 0, {}, BLOCKS},
        {"two changed blocks", {{{9, 9, 17}, {100, 100, 60000}}, false, {}}, 2,
         {{9, 9 * kBlock + 17}, {100, 100 * kBlock + 60000}}, BLOCKS - 2},
        // The fake half reads back "right" through the wrap, the real half
        // holds its stamps: half the real blocks (the stamped ones) are
        // neither verified nor the disk's fault.
        {"second half wraps onto the first", {{}, true, {}}, 2, {}, BLOCKS / 4},
    };
    for (const auto &c : cases)
        for (const std::vector<std::string> &depth : kDepthOptions) {
            SCOPED_TRACE(std::string(c.what) + ", " + depth_name(depth));
            rig::FaultyDisk disk(BLOCKS * kBlock, {}, {}, c.faults);
            disk.fill_pattern(9);
            rig::Sandbox sandbox;
            sandbox.add_disk("sdv", disk.device(), disk.size());
            std::vector<std::string> args = {"--verify"};
            args.insert(args.end(), depth.begin(), depth.end());
            const rig::Result r = cli(sandbox, args);
            ASSERT_EQ(r.exit_status, c.status) << r.out << r.err;

            EXPECT_EQ(report_test::schema_problems(r.out), "");
            const nlohmann::json report = nlohmann::json::parse(r.out);
            EXPECT_EQ(report["verdict"], c.status == 0 ? "healthy" : "failing");
            const std::map<uint64_t, uint64_t> reported = reported_mismatches(report);
            if (c.faults.wrap) {
                // What the picture and the list mark is the fake half, whose
                // writes landed on the real one.
                ASSERT_FALSE(reported.empty());
                EXPECT_GE(reported.begin()->first, BLOCKS / 2);
                EXPECT_EQ(report["classes"]["mismatch"], BLOCKS / 2);
                EXPECT_EQ(report["verify"]["wrap"],
                          nlohmann::json({{"written_offset", BLOCKS / 2 * kBlock},
                                          {"appears_at_offset", 0},
                                          {"fake_from_offset", BLOCKS / 2 * kBlock},
                                          {"fake_blocks", BLOCKS / 2}}));
                for (const auto &e : report["errors"])
                    EXPECT_EQ(e["appears_at_offset"].get<uint64_t>(), e["offset"].get<uint64_t>() - BLOCKS / 2 * kBlock);
                const std::string reason = "capacity wraps: data written at offset " +
                                           std::to_string(BLOCKS / 2 * kBlock) + " appears at offset 0";
                ASSERT_FALSE(report["reasons"].empty());
                EXPECT_EQ(report["reasons"][0].get<std::string>().rfind(reason, 0), 0u) << report["reasons"];
                EXPECT_NE(r.err.find("    " + reason), std::string::npos) << r.err;
                const nlohmann::json &cells = report["cells"];
                ASSERT_EQ(cells.size(), BLOCKS);
                for (uint64_t b = 0; b < BLOCKS; ++b)
                    EXPECT_EQ(cells[b][1] == "mismatch", b >= BLOCKS / 2) << "cell " << b << ": " << cells[b];
                EXPECT_NE(r.err.find("    block 64, offset 4194304, LBA 8192: data written here appears at offset 0\n"),
                          std::string::npos)
                    << r.err;
            } else {
                EXPECT_EQ(reported, c.mismatches);
                EXPECT_EQ(report["classes"]["mismatch"], reported.size());
                // The summary lists the first 20, then a count.
                std::map<uint64_t, uint64_t> first_20;
                for (const auto &[block, offset] : reported)
                    if (first_20.size() < 20)
                        first_20[block] = offset;
                EXPECT_EQ(summary_mismatches(r.err), first_20) << r.err;
            }
            EXPECT_EQ(report["verify"]["verified"], c.verified);
            EXPECT_EQ(report["verify"]["mismatches"], report["classes"]["mismatch"]);
            // The zero-fill's depth, auto's choice included.
            const int expected = depth.empty() ? 1 : report["io"]["queue_depth"].get<int>();
            EXPECT_EQ(report["verify"]["queue_depth"], expected) << report["io"];
            if (!depth.empty() && depth.back() != "auto") {
                EXPECT_EQ(report["verify"]["queue_depth"], std::stoi(depth.back()));
            }
            EXPECT_NE(r.err.find("  Verified: " + std::to_string(c.verified) + " of 128 blocks read back as written (128 read back"),
                      std::string::npos)
                << r.err;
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
    EXPECT_NE(r.err.find("  Verified: 10 of 10 blocks read back as written (10 read back"), std::string::npos) << r.err;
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

std::string backing_content(const rig::FaultyDisk &disk, uint64_t bytes)
{
    std::string content(bytes, '\0');
    FILE *f = std::fopen(disk.backing_file().c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        EXPECT_EQ(std::fread(content.data(), 1, content.size(), f), content.size());
        std::fclose(f);
    }
    return content;
}

std::string backing_block(const rig::FaultyDisk &disk, uint64_t block)
{
    std::string content(kBlock, '\0');
    FILE *f = std::fopen(disk.backing_file().c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        EXPECT_EQ(std::fseek(f, static_cast<long>(block * kBlock), SEEK_SET), 0);
        EXPECT_EQ(std::fread(content.data(), 1, content.size(), f), content.size());
        std::fclose(f);
    }
    return content;
}

// Stopped during the zero-fill: the read-back check, whose stamps go into
// blocks all over the range, never runs, so every block past the stop
// holds what it held before, byte for byte, and the run is interrupted.
TEST_F(UnattendedVerify, AfterAStoppedZeroFillNothingIsWrittenPastTheStop)
{
    // 40 ms a block, about 5 s: the signal comes once the first is written.
    rig::FaultyDisk disk(BLOCKS * kBlock, {}, {{0, BLOCKS - 1, 40}});
    disk.fill_pattern(5);
    const std::string before = backing_content(disk, BLOCKS * kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    rig::Child child(sandbox.command({fault::cli_path(), "--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv",
                                      "--no-smart", "--quiet", "--verify"}),
                     program_env());
    // Once the first block is zero the zero-fill is under way.
    ASSERT_TRUE(fault::wait_until(
        [&] { return backing_content(disk, kBlock) == std::string(kBlock, '\0'); }, 20))
        << child.stderr_text();
    child.signal(SIGINT);
    int status = -1, signal = -1;
    ASSERT_TRUE(child.wait_exit(30, &status, &signal)) << child.stderr_text();
    EXPECT_EQ(status, 4) << child.stdout_text() << child.stderr_text();
    EXPECT_NE(child.stdout_text().find("Verdict:  interrupted"), std::string::npos) << child.stdout_text();
    const std::string after = backing_content(disk, BLOCKS * kBlock);
    const size_t first_kept = after.find_first_not_of('\0');
    ASSERT_NE(first_kept, std::string::npos) << "the whole disk was zeroed: no stop";
    const uint64_t stop_block = first_kept / kBlock;
    EXPECT_GT(stop_block, 0u) << "nothing was written before the stop";
    EXPECT_EQ(after.substr(0, stop_block * kBlock), std::string(stop_block * kBlock, '\0'));
    for (uint64_t b = stop_block; b < BLOCKS; ++b)
        EXPECT_EQ(after.compare(b * kBlock, kBlock, before, b * kBlock, kBlock), 0) << "block " << b << " changed";
}

// Ctrl+C during the read-back with blocks in flight: every block sent is
// waited for and recorded in order, and the stamps, which lie all over the
// range, are zeroed again: the disk is all zero.
TEST_F(UnattendedVerify, StoppedDuringAQueuedReadBackTheDiskKeepsNoStamp)
{
    // The stamped blocks (every 4th, or 16th) answer at once, the others
    // 40 ms late: at each depth both passes last a few seconds.
    const struct {
        const char *depth;
        uint64_t blocks;
    } cases[] = {{"4", 256}, {"32", 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("--queue-depth ") + c.depth);
        const uint64_t stamp_every = c.blocks / 64;
        std::vector<rig::SlowRange> slow;
        for (uint64_t b = 0; b < c.blocks; b += stamp_every)
            slow.push_back({b + 1, b + stamp_every - 1, 40});
        rig::FaultyDisk disk(c.blocks * kBlock, {}, slow);
        disk.fill_pattern(6);
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        rig::Child child(sandbox.command({fault::cli_path(), "--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv",
                                          "--no-smart", "--quiet", "--json", "--verify", "--queue-depth", c.depth}),
                         program_env());
        // The last stamped block goes from the pattern to zeros (the
        // zero-fill) to the check's stamp, the last one written before the
        // read-back begins.
        const uint64_t last_stamp = 63 * stamp_every;
        const std::string zeros(kBlock, '\0');
        ASSERT_TRUE(fault::wait_until([&] { return backing_block(disk, last_stamp) == zeros; }, 30))
            << child.stderr_text();
        ASSERT_TRUE(fault::wait_until([&] { return backing_block(disk, last_stamp) != zeros; }, 30))
            << child.stderr_text();
        // The read-back's first requests go out right after the last stamp;
        // a signal before them would stop it with none in flight. Its whole
        // pass takes over a second at either depth.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        child.signal(SIGINT);
        int status = -1, signal = -1;
        ASSERT_TRUE(child.wait_exit(30, &status, &signal)) << child.stderr_text();
        EXPECT_EQ(status, 4) << child.stdout_text() << child.stderr_text();
        const nlohmann::json report =
            nlohmann::json::parse(child.stdout_text().substr(0, child.stdout_text().find('\n')), nullptr, false);
        ASSERT_TRUE(report.is_object()) << child.stdout_text();
        const nlohmann::json &verify = report["verify"];
        EXPECT_EQ(report["blocks_done"], c.blocks);
        EXPECT_EQ(verify["interrupted"], true) << verify;
        EXPECT_EQ(verify["queue_depth"], std::stoi(c.depth));
        const uint64_t read_back = verify["blocks_done"].get<uint64_t>();
        EXPECT_GT(read_back, 0u);
        EXPECT_LT(read_back, c.blocks);
        EXPECT_EQ(verify["verified"], read_back);
        EXPECT_EQ(verify["mismatches"], 0);
        EXPECT_EQ(verify["unreadable"], 0);
        EXPECT_TRUE(rig::all_zero(disk.backing_file(), disk.size()));
        EXPECT_DISK_CLOSED(disk.device());
    }
}

}  // namespace
