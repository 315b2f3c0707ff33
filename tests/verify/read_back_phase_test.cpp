// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --write-zeros --verify end to end: the read-back is a phase of
// the test's record. Its progress is shown as its own, an interrupt during
// it is said to be one, its findings are counted apart from the write's
// (a block that takes a write and fails its read is a read-back failure,
// not a verified block), and a test that stopped short leaves a bad-block
// list named as partial.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <regex>

#include "fault_support.h"
#include "report_support.h"

namespace {

using rig::kBlock;
namespace fs = std::filesystem;
using nlohmann::json;

class ReadBack : public fault::FaultTest {
protected:
    std::vector<std::string> write_verify(std::vector<std::string> more) const
    {
        std::vector<std::string> argv = {fault::cli_path(), "--write-zeros", "/dev/sdv", "--destroy",
                                         "/dev/sdv", "--verify", "--no-smart"};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }
};

std::vector<std::string> files_ending(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(entry.path().string());
    }
    return found;
}

std::string read_file(const std::string &path)
{
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// block -> phase of the report's errors.
std::map<uint64_t, std::string> phases_of(const json &report)
{
    std::map<uint64_t, std::string> found;
    for (const auto &e : report["errors"])
        found[e["offset"].get<uint64_t>() / kBlock] = e["phase"].get<std::string>();
    return found;
}

// block -> the phase the summary names for it.
std::map<uint64_t, std::string> summary_phases(const std::string &summary)
{
    std::map<uint64_t, std::string> found;
    const std::regex entry("    block (\\d+), offset \\d+, LBA \\d+: EIO [^,\n]*, (when written|on read-back)\n");
    for (std::sregex_iterator it(summary.begin(), summary.end(), entry), end; it != end; ++it)
        found[std::stoull((*it)[1])] = (*it)[2] == "when written" ? "write" : "read_back";
    return found;
}

constexpr uint64_t BLOCKS = 32;

TEST_F(ReadBack, EachFailingBlockSaysWhetherItsWriteOrItsReadBackFailed)
{
    const struct {
        const char *what;
        std::vector<rig::BlockRange> bad;         // writes and reads fail
        std::vector<rig::BlockRange> unreadable;  // writes succeed, reads fail
        std::map<uint64_t, std::string> phases;
        uint64_t verified;
        std::vector<std::string> reasons;
    } cases[] = {
        {"written, then unreadable", {}, {{12, 14}},
         {{12, "read_back"}, {13, "read_back"}, {14, "read_back"}}, BLOCKS - 3,
         {"3 blocks could not be read back."}},
        {"failing to be written", {{9, 9}}, {}, {{9, "write"}}, BLOCKS - 1, {"1 block could not be written."}},
        {"both", {{9, 9}}, {{20, 21}}, {{9, "write"}, {20, "read_back"}, {21, "read_back"}}, BLOCKS - 3,
         {"1 block could not be written.", "2 blocks could not be read back."}},
    };
    // The read-back at the zero-fill's depth finds the same at each.
    const std::vector<std::vector<std::string>> depths = {
        {}, {"--queue-depth", "4"}, {"--queue-depth", "32"}, {"--queue-depth", "auto"}};
    for (const auto &c : cases)
        for (const std::vector<std::string> &depth : depths) {
            SCOPED_TRACE(std::string(c.what) + (depth.empty() ? "" : ", --queue-depth " + depth.back()));
            rig::ReadBackFaults faults;
            faults.unreadable = c.unreadable;
            rig::FaultyDisk disk(BLOCKS * kBlock, c.bad, {}, faults);
            rig::Sandbox sandbox;
            sandbox.add_disk("sdv", disk.device(), disk.size());
            std::vector<std::string> more = {"--quiet", "--json"};
            more.insert(more.end(), depth.begin(), depth.end());
            const rig::Result r = rig::run(sandbox.command(write_verify(more)), "", 60, program_env());
            ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
            EXPECT_EQ(report_test::schema_problems(r.out), "");

            const json report = json::parse(r.out);
            EXPECT_EQ(report["verdict"], "failing");
            EXPECT_EQ(phases_of(report), c.phases);
            EXPECT_EQ(summary_phases(r.err), c.phases) << r.err;
            const json &verify = report["verify"];
            EXPECT_EQ(verify["blocks_total"], BLOCKS);
            EXPECT_EQ(verify["blocks_done"], BLOCKS);
            EXPECT_EQ(verify["verified"], c.verified);
            EXPECT_EQ(verify["unreadable"], c.unreadable.empty() ? 0 : c.unreadable[0].last - c.unreadable[0].first + 1);
            EXPECT_EQ(verify["mismatches"], 0);
            EXPECT_EQ(verify["interrupted"], false);
            EXPECT_NE(r.err.find("  Verified: " + std::to_string(c.verified) + " of 32 blocks read back as written"),
                      std::string::npos)
                << r.err;
            const auto reasons = report["reasons"].get<std::vector<std::string>>();
            for (const std::string &reason : c.reasons)
                EXPECT_NE(std::find(reasons.begin(), reasons.end(), reason), reasons.end()) << reason << "\n"
                                                                                            << report["reasons"].dump();
            // Both passes are in the run's time.
            EXPECT_GE(report["seconds"].get<double>() + 1e-6,
                      report["pass_seconds"].get<double>() + verify["seconds"].get<double>());
        }
}

TEST_F(ReadBack, ARunWithoutTheReadBackHasNoVerifyObject)
{
    rig::FaultyDisk disk(BLOCKS * kBlock, {}, {});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write);
        std::vector<std::string> argv = {fault::cli_path(), write ? "--write-zeros" : "--read", "/dev/sdv",
                                         "--no-smart", "--quiet", "--json"};
        if (write)
            argv.insert(argv.end(), {"--destroy", "/dev/sdv"});
        const rig::Result r = rig::run(sandbox.command(argv), "", 60, program_env());
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        const json report = json::parse(r.out);
        EXPECT_TRUE(report["verify"].is_null()) << report["verify"];
        EXPECT_EQ(report["seconds"], report["pass_seconds"]);
        EXPECT_EQ(r.err.find("Verified"), std::string::npos) << r.err;
    }
}

// 256 blocks; every block but the stamped ones (every 4th) 20 ms slow, so
// that each pass takes about 4 s and the stamps cost nothing.
std::vector<rig::SlowRange> slow_between_stamps()
{
    std::vector<rig::SlowRange> slow;
    for (uint64_t b = 0; b < 256; b += 4)
        slow.push_back({b + 1, b + 3, 20});
    return slow;
}

// "H:MM:SS left" of the line of /dev/sdv in a screen, -1 when it has none.
long seconds_left(const std::string &line)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("(\\d+):(\\d\\d):(\\d\\d) left")))
        return -1;
    return std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
}

std::string line_of_sdv(const std::string &screen)
{
    std::smatch m;
    return std::regex_search(screen, m, std::regex("/dev/sdv [^\n]*")) ? m.str() : "";
}

TEST_F(ReadBack, ItsProgressIsItsOwnAndAStopDuringItIsSaidSo)
{
    rig::FaultyDisk disk(256 * kBlock, {}, slow_between_stamps());
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const std::string dir = scratch_path("reports");
    fs::create_directories(dir);
    rig::Tmux tmux(120, 50, sandbox.command(write_verify({"--report", dir})), program_env());

    // The zero-fill's time left counts the read-back after it: about 2 s of
    // writing are left after 3 s, and 4 s of reading back.
    std::string writing;
    ASSERT_TRUE(fault::wait_until(
        [&] {
            writing = line_of_sdv(tmux.capture());
            return seconds_left(writing) >= 0 || writing.find("verify") != std::string::npos;
        },
        30))
        << tmux.capture();
    ASSERT_EQ(writing.find("verify"), std::string::npos) << "no time left was shown while writing: " << writing;
    EXPECT_GE(seconds_left(writing), 4) << writing;

    // The read-back: its own percentage, from 0, and rate.
    std::string reading;
    ASSERT_TRUE(fault::wait_until(
        [&] {
            reading = line_of_sdv(tmux.capture());
            return std::regex_search(reading, std::regex("verify +([1-9][0-9]?\\.[0-9])%"));
        },
        30))
        << tmux.capture();
    EXPECT_TRUE(std::regex_search(reading, std::regex("^/dev/sdv  verify +[0-9.]+%  +[0-9.]+ MB/s  ")))
        << reading;
    tmux.send_keys({"C-c"});
    int status = -1;
    ASSERT_TRUE(fault::wait_until([&] { return tmux.exited(&status); }, 30)) << tmux.capture();
    EXPECT_EQ(status, 4) << tmux.capture_history();

    const std::vector<std::string> reports = files_ending(dir, ".json");
    ASSERT_EQ(reports.size(), 1u);
    const std::string text = read_file(reports[0]);
    EXPECT_EQ(report_test::schema_problems(text), "");
    const json report = json::parse(text);
    const json &verify = report["verify"];
    const uint64_t read_back = verify["blocks_done"].get<uint64_t>();
    EXPECT_GT(read_back, 0u);
    EXPECT_LT(read_back, 256u);
    EXPECT_EQ(verify["interrupted"], true);
    EXPECT_EQ(verify["verified"], read_back);
    EXPECT_EQ(report["blocks_done"], 256);
    EXPECT_EQ(report["interrupted"], true);
    EXPECT_EQ(report["verdict"], "interrupted");
    const std::string stop = "Stopped during the read-back after " + std::to_string(read_back) + " of 256 blocks.";
    EXPECT_EQ(report["reasons"], json::array({stop}));
    EXPECT_GE(report["seconds"].get<double>() + 1e-6,
              report["pass_seconds"].get<double>() + verify["seconds"].get<double>());

    const std::string screen = tmux.capture_history();
    EXPECT_NE(screen.find("    " + stop), std::string::npos) << screen;
    EXPECT_NE(screen.find("  Verified: " + std::to_string(read_back) + " of 256 blocks read back as written (" +
                          std::to_string(read_back) + " read back"),
              std::string::npos)
        << screen;
    // The list names what the read-back did not reach as sound: it says so.
    EXPECT_EQ(files_ending(dir, ".partial.badblocks").size(), 1u);
    EXPECT_EQ(files_ending(dir, ".badblocks").size(), 1u);
}

TEST_F(ReadBack, AnInterruptedTestSaysWhichSectorsItTested)
{
    // 50 ms a block: the signal comes a second or so in, before the end.
    rig::FaultyDisk disk(64 * kBlock, {}, {{0, 63, 50}});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const std::string dir = scratch_path("reports");
    fs::create_directories(dir);
    rig::Child child(sandbox.command({fault::cli_path(), "--read", "/dev/sdv", "--no-smart", "--report", dir}),
                     program_env());
    // The first progress line comes after the first second.
    ASSERT_TRUE(fault::wait_until([&] { return child.stderr_text().find("/dev/sdv") != std::string::npos; }, 20));
    child.signal(SIGINT);
    int status = -1, signo = 0;
    ASSERT_TRUE(child.wait_exit(20, &status, &signo));
    EXPECT_EQ(status, 4) << child.stdout_text() << child.stderr_text();

    std::smatch m;
    const std::string summary = child.stdout_text();
    ASSERT_TRUE(std::regex_search(summary, m, std::regex("  Tested:   (\\d+) of 64 blocks of 64 KiB \\(sectors 0-(\\d+)\\)\n")))
        << summary;
    const uint64_t done = std::stoull(m[1]);
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, 64u);
    EXPECT_EQ(std::stoull(m[2]), done * 128 - 1) << summary;
    EXPECT_EQ(files_ending(dir, ".partial.badblocks").size(), 1u);
    EXPECT_EQ(files_ending(dir, ".badblocks").size(), 1u);
}

}  // namespace
