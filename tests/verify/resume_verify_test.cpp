// SPDX-License-Identifier: GPL-2.0-or-later
// A burn-in of --write-zeros --verify killed (kill -9, SIGTERM) in each
// phase and taken up again with --resume: the zero-fill's rest, then the
// read-back's rest, to the verdict, counts, failing blocks and cells of the
// uninterrupted run over the same fault disk (three blocks that read back
// other than written, one that cannot be read back); the resumed report's runs and phases add up to its
// totals, its picture is the one --picture draws of it, and the disk is
// left all zero, no stamp of the killed run on it. A resume must ask for
// the read-back exactly when the kept test did. The same with the random
// pattern: the resumed run writes and checks the kept run's seed, and the
// disk is left holding each block's pattern of it.
#include <errno.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "fault_support.h"
#include "dp_pattern.h"
#include "record/write_pattern.h"
#include "report_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rig::kBlock;

// 64 MiB, 11 ms a request: each phase takes over 11 s, so that a checkpoint
// (one every 10 s from the start) falls in each.
constexpr uint64_t kBlocks = 1024;
constexpr unsigned kDelayMs = 11;
const std::vector<rig::CorruptRange> kCorrupt = {{100, 100, 17}, {600, 600, 4099}, {1000, 1000, 65535}};
// Written well, never read back: a failing block of the read-back.
constexpr uint64_t kUnreadable = 300;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The reports (not the hidden temporaries) in dir.
std::vector<std::string> reports_in(const std::string &dir)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name[0] != '.' && entry.path().extension() == ".json")
            found.push_back(entry.path());
    }
    return found;
}

json only_report(const std::string &dir)
{
    const std::vector<std::string> found = reports_in(dir);
    return found.size() == 1 ? json::parse(read_file(found[0]), nullptr, false) : json();
}

// What the disk's own faults decide, whatever the runs: the cells' blocks,
// failing blocks and their failure's class (a time class is each run's
// own: a loaded machine slows a block of either).
json disk_cells(const json &report)
{
    json cells = json::array();
    for (const json &cell : report.at("cells")) {
        const bool failed = cell.at(1) == "mismatch" || cell.at(1) == "error";
        cells.push_back({cell.at(0), failed ? cell.at(1) : json(), cell.at(2)});
    }
    return cells;
}

// The cells of this disk: one block each, the changed ones mismatched,
// the unreadable one an error.
json expected_cells()
{
    json cells = json::array();
    for (uint64_t b = 0; b < kBlocks; ++b) {
        const bool changed = std::any_of(kCorrupt.begin(), kCorrupt.end(),
                                         [b](const rig::CorruptRange &c) { return c.first <= b && b <= c.last; });
        const json failure = changed ? json("mismatch") : b == kUnreadable ? json("error") : json();
        cells.push_back({1, failure, failure.is_null() ? 0 : 1});
    }
    return cells;
}

double sum_over_runs(const json &report, const char *key)
{
    double sum = 0;
    for (const json &run : report.at("runs"))
        sum += run.at(key).get<double>();
    return sum;
}

enum class Phase { zero_fill, read_back };

struct KillCase {
    const char *name;
    int signal;
    Phase phase;
    bool random = false;  // --pattern random
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

const KillCase kKillCases[] = {
    {"KilledInTheZeroFill", SIGKILL, Phase::zero_fill},
    {"KilledInTheReadBack", SIGKILL, Phase::read_back},
    {"TerminatedInTheZeroFill", SIGTERM, Phase::zero_fill},
    {"TerminatedInTheReadBack", SIGTERM, Phase::read_back},
    {"RandomKilledInTheWrite", SIGKILL, Phase::zero_fill, true},
    {"RandomKilledInTheReadBack", SIGKILL, Phase::read_back, true},
    {"RandomTerminatedInTheWrite", SIGTERM, Phase::zero_fill, true},
    {"RandomTerminatedInTheReadBack", SIGTERM, Phase::read_back, true},
};

// Whether every block of the disk's file holds its pattern of `seed`.
bool holds_the_pattern(const std::string &path, uint64_t blocks, uint64_t seed)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint64_t> read(kBlock / 8), made(kBlock / 8);
    for (uint64_t b = 0; b < blocks; ++b) {
        if (!in.read(reinterpret_cast<char *>(read.data()), kBlock))
            return false;
        dp_pattern_fill(made.data(), kBlock, seed, b);
        if (read != made)
            return false;
    }
    return true;
}

class ResumedVerify : public fault::FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        if (IsSkipped())
            return;
        disk_ = std::make_unique<rig::FaultyDisk>(kBlocks * kBlock, std::vector<rig::BlockRange>{},
                                                  std::vector<rig::SlowRange>{{0, kBlocks - 1, kDelayMs}},
                                                  rig::ReadBackFaults{kCorrupt, false, {{kUnreadable, kUnreadable}}});
        disk_->fill_pattern(5);
        sandbox_.add_disk("sdv", disk_->device(), disk_->size());
        reports_ = scratch_path("reports");
        fs::create_directory(reports_);
    }

    std::vector<std::string> argv(const std::vector<std::string> &args) const
    {
        std::vector<std::string> all = {fault::cli_path(), "--write-zeros"};
        all.insert(all.end(), args.begin(), args.end());
        if (random_)
            all.insert(all.end(), {"--pattern", "random"});
        all.insert(all.end(), {"--destroy", "/dev/sdv", "--no-smart"});
        return sandbox_.command(all);
    }

    // What every run of this disk must find, resumed or not: the
    // uninterrupted run's verdict, counts, failing blocks and cells.
    void expect_the_disks_findings(const json &report, int status)
    {
        EXPECT_EQ(status, 2);
        EXPECT_EQ(report.at("verdict"), "failing");
        EXPECT_EQ(report.at("reasons"),
                  json({"1 block could not be read back.", "3 blocks read back other data than was written."}));
        EXPECT_EQ(disk_cells(report), expected_cells());
        EXPECT_EQ(report.at("state"), "finished");
        EXPECT_EQ(report.at("verify").at("began"), true);
        EXPECT_EQ(report.at("blocks_done"), kBlocks);
        EXPECT_EQ(report.at("classes").at("mismatch"), kCorrupt.size());
        EXPECT_EQ(report.at("classes").at("error"), 1u);
        const json &verify = report.at("verify");
        EXPECT_EQ(verify.at("blocks_done"), kBlocks);
        EXPECT_EQ(verify.at("verified"), kBlocks - kCorrupt.size() - 1);
        EXPECT_EQ(verify.at("mismatches"), kCorrupt.size());
        EXPECT_EQ(verify.at("unreadable"), 1u);
        EXPECT_EQ(verify.at("interrupted"), false);
        // In disk order, each with the phase it failed in.
        const json expected_errors = {
            {{"kind", "mismatch"}, {"offset", 100 * kBlock}, {"mismatch_offset", 100 * kBlock + 17}},
            {{"kind", "io"}, {"offset", kUnreadable * kBlock}, {"errno", EIO}},
            {{"kind", "mismatch"}, {"offset", 600 * kBlock}, {"mismatch_offset", 600 * kBlock + 4099}},
            {{"kind", "mismatch"}, {"offset", 1000 * kBlock}, {"mismatch_offset", 1000 * kBlock + 65535}},
        };
        ASSERT_EQ(report.at("errors").size(), expected_errors.size()) << report.at("errors");
        for (size_t i = 0; i < expected_errors.size(); ++i) {
            const json &e = report.at("errors")[i];
            EXPECT_EQ(e.at("phase"), "read_back") << e;
            for (const auto &[key, value] : expected_errors[i].items())
                EXPECT_EQ(e.at(key), value) << e;
        }
        EXPECT_EQ(report_test::schema_problems(report.dump()), "");
        if (!random_) {
            EXPECT_TRUE(rig::all_zero(disk_->backing_file(), disk_->size())) << "a stamp or a block left unwritten";
            return;
        }
        EXPECT_EQ(report.at("pattern"), "random");
        const std::optional<uint64_t> seed = pattern_seed_parse(report.at("pattern_seed").get<std::string>());
        ASSERT_TRUE(seed.has_value()) << report.at("pattern_seed");
        EXPECT_TRUE(holds_the_pattern(disk_->backing_file(), kBlocks, *seed)) << "a block not written with the seed";
    }

    std::unique_ptr<rig::FaultyDisk> disk_;
    rig::Sandbox sandbox_;
    std::string reports_;
    bool random_ = false;
};

TEST_F(ResumedVerify, AnUninterruptedBurnInFindsTheChangedAndTheUnreadableBlocks)
{
    const rig::Result r = rig::run(argv({"/dev/sdv", "--verify", "--quiet", "--json"}), "", 120, program_env());
    ASSERT_FALSE(r.timed_out);
    const json report = json::parse(r.out.substr(0, r.out.find('\n')));
    expect_the_disks_findings(report, r.exit_status);
    ASSERT_EQ(report.at("runs").size(), 1u);
    EXPECT_EQ(report.at("runs")[0].at("read_back_blocks"), kBlocks);
}

class ResumedVerifyPhases : public ResumedVerify, public ::testing::WithParamInterface<KillCase> {
protected:
    // The kept report once the run is in the case's phase with blocks of
    // it done, as its checkpoint says.
    bool in_phase(const json &kept, Phase phase)
    {
        if (kept.is_null() || kept.is_discarded() || kept.at("state") != "running")
            return false;
        if (phase == Phase::zero_fill)
            return kept.at("phase") == "write" && kept.at("blocks_done").get<uint64_t>() > 0;
        return kept.at("phase") == "read-back" && kept.at("verify").at("blocks_done").get<uint64_t>() > 0;
    }
};

TEST_P(ResumedVerifyPhases, ResumedItReachesTheUninterruptedRunsVerdictAndCounts)
{
    const KillCase &c = GetParam();
    random_ = c.random;
    rig::Child first(argv({"/dev/sdv", "--verify", "--quiet", "--report", reports_}), program_env());
    json seen;
    ASSERT_TRUE(fault::wait_until([&] { return in_phase(seen = only_report(reports_), c.phase); }, 40))
        << "no checkpoint in the phase: " << seen.dump() << first.stderr_text();
    first.signal(c.signal);
    int status = -1, signal = 0;
    ASSERT_TRUE(first.wait_exit(30, &status, &signal));
    ASSERT_EQ(reports_in(reports_).size(), 1u);
    const std::string kept_path = reports_in(reports_)[0];
    const json kept = json::parse(read_file(kept_path));
    EXPECT_EQ(report_test::schema_problems(kept.dump()), "");
    const uint64_t written = kept.at("blocks_done");
    const uint64_t read_back = kept.at("verify").at("blocks_done");
    if (c.signal == SIGKILL) {
        ASSERT_EQ(signal, SIGKILL);
        EXPECT_EQ(kept.at("state"), "running");
    } else {
        ASSERT_EQ(status, kept.at("errors").empty() ? 4 : 2) << first.stderr_text();
        EXPECT_EQ(kept.at("state"), "interrupted");
        EXPECT_NE(kept.at("verdict"), "healthy");
    }
    if (c.phase == Phase::zero_fill) {
        EXPECT_EQ(kept.at("verify").at("began"), false);
        EXPECT_LT(written, kBlocks);
        EXPECT_EQ(read_back, 0u);
    } else {
        // Every block written, part of them read back: the checkpoint says so.
        EXPECT_EQ(kept.at("verify").at("began"), true);
        EXPECT_EQ(written, kBlocks);
        EXPECT_GT(read_back, 0u);
        EXPECT_LT(read_back, kBlocks);
        uint64_t found_before = 0;
        for (const rig::CorruptRange &corrupt : kCorrupt)
            found_before += corrupt.first < read_back;
        EXPECT_EQ(kept.at("classes").at("mismatch"), found_before) << kept.at("errors");
        EXPECT_EQ(kept.at("verify").at("unreadable"), kUnreadable < read_back ? 1u : 0u);
        EXPECT_EQ(kept.at("errors").size(), found_before + (kUnreadable < read_back)) << kept.at("errors");
    }

    // Without --verify the read-back would be left out: refused.
    const rig::Result unverified =
        rig::run(argv({"--resume", kept_path, "--quiet"}), "", 30, program_env());
    EXPECT_EQ(unverified.exit_status, 1);
    EXPECT_NE(unverified.err.find("its test asked for --verify; give --verify to go on with it"), std::string::npos)
        << unverified.err;

    if (c.random) {
        // Another pattern would check the kept run's blocks against other data: refused.
        random_ = false;
        const rig::Result zeros =
            rig::run(argv({"--verify", "--pattern", "zeros", "--resume", kept_path, "--quiet"}), "", 30, program_env());
        random_ = true;
        EXPECT_EQ(zeros.exit_status, 1);
        EXPECT_NE(zeros.err.find("its test wrote random, not zeros; give --pattern random or none"), std::string::npos)
            << zeros.err;
    }

    const std::string resumed_dir = scratch_path("resumed");
    fs::create_directory(resumed_dir);
    const rig::Result resumed = rig::run(argv({"--verify", "--resume", kept_path, "--report", resumed_dir, "--json"}),
                                         "", 120, program_env());
    ASSERT_FALSE(resumed.timed_out);
    const json whole = json::parse(resumed.out.substr(0, resumed.out.find('\n')));
    expect_the_disks_findings(whole, resumed.exit_status);
    EXPECT_EQ(whole.at("pattern_seed"), kept.at("pattern_seed"));

    // The runs: where each began in each phase, and what it did there.
    ASSERT_EQ(whole.at("runs").size(), 2u) << whole.at("runs");
    const json &again = whole.at("runs")[1];
    EXPECT_EQ(whole.at("runs")[0].at("blocks"), written);
    EXPECT_EQ(whole.at("runs")[0].at("read_back_blocks"), read_back);
    EXPECT_EQ(again.at("first_block"), written);
    EXPECT_EQ(again.at("blocks"), kBlocks - written);
    EXPECT_EQ(again.at("read_back_first_block"), read_back);
    EXPECT_EQ(again.at("read_back_blocks"), kBlocks - read_back);
    EXPECT_EQ(whole.at("started"), kept.at("started"));

    // The times add up: over the runs, and over the phases.
    const double seconds = whole.at("seconds"), pass = whole.at("pass_seconds");
    const double verify_seconds = whole.at("verify").at("seconds");
    EXPECT_NEAR(sum_over_runs(whole, "seconds"), seconds, 1e-3);
    EXPECT_NEAR(sum_over_runs(whole, "pass_seconds"), pass, 1e-3);
    EXPECT_NEAR(sum_over_runs(whole, "read_back_seconds"), verify_seconds, 1e-3);
    EXPECT_NEAR(pass + verify_seconds, seconds, 1e-3);
    EXPECT_NEAR(whole.at("bytes_per_second").get<double>(), kBlocks * kBlock / pass, 1);
    EXPECT_NEAR(whole.at("verify").at("bytes_per_second").get<double>(), kBlocks * kBlock / verify_seconds, 1);
    // The summary's Time line says the same.
    const std::regex time_line(
        "  Time: +([0-9.]+) s, ([0-9.]+) MB/s written in ([0-9.]+) s, ([0-9.]+) MB/s read back in ([0-9.]+) s\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(resumed.err, m, time_line)) << resumed.err;
    EXPECT_NEAR(std::stod(m[1]), std::stod(m[3]) + std::stod(m[5]), 0.011) << m[0];
    EXPECT_NEAR(std::stod(m[2]), kBlocks * kBlock / 1e6 / std::stod(m[3]), 0.1) << m[0];
    EXPECT_NE(resumed.err.find("  Runs:     2\n"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.err.find("    block 600, offset 39321600, LBA 76800: first wrong byte at offset 39325699\n"),
              std::string::npos)
        << resumed.err;

    // Its picture is the one a fresh --picture draws of its report.
    const std::vector<std::string> resumed_reports = reports_in(resumed_dir);
    ASSERT_EQ(resumed_reports.size(), 1u);
    const std::string svg = resumed_reports[0].substr(0, resumed_reports[0].size() - 5) + ".svg";
    const std::string drawn = scratch_path("drawn.svg");
    const rig::Result picture = rig::run({fault::cli_path(), "--picture", resumed_reports[0], drawn}, "", 30,
                                         program_env());
    ASSERT_EQ(picture.exit_status, 0) << picture.err;
    EXPECT_EQ(read_file(drawn), read_file(svg));
    EXPECT_DISK_CLOSED(disk_->device());
}

INSTANTIATE_TEST_SUITE_P(Phases, ResumedVerifyPhases, ::testing::ValuesIn(kKillCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ResumedVerify, AResumeAsksForTheReadBackExactlyWhenTheKeptTestDid)
{
    // A zero-fill without --verify stopped by SIGTERM after its first
    // checkpoint; then one with it.
    struct Kept {
        std::vector<std::string> args;
        std::string path;
    } kept[] = {{{"/dev/sdv", "--quiet"}, ""}, {{"/dev/sdv", "--verify", "--quiet"}, ""}};
    for (Kept &k : kept) {
        const std::string dir = scratch_path(std::to_string(&k - kept));
        fs::create_directory(dir);
        std::vector<std::string> args = k.args;
        args.insert(args.end(), {"--report", dir});
        rig::Child run(argv(args), program_env());
        ASSERT_TRUE(fault::wait_until([&] { return !only_report(dir).is_null(); }, 20));
        run.signal(SIGTERM);
        ASSERT_TRUE(run.wait_exit(30, nullptr, nullptr));
        k.path = reports_in(dir).at(0);
    }
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"--verify for a test without it", {"--verify", "--resume", kept[0].path},
         kept[0].path + ": its test did not ask for --verify"},
        {"no --verify for a test with it", {"--resume", kept[1].path},
         kept[1].path + ": its test asked for --verify; give --verify to go on with it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.push_back("--quiet");
        const rig::Result r = rig::run(argv(args), "", 30, program_env());
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
