// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --read / --write-zeros end to end on loop and fault-injecting
// disks in the rig's sandbox: the summary of each disk tells exactly its
// own blocks, the verdict gives the exit status, several disks run at once
// and stop together on a signal, and nothing is written to a disk unless
// the command line confirmed it and nothing on it stands in the way.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fault_support.h"

namespace {

using fault::ContentGuard;
using rig::kBlock;

class Unattended : public fault::FaultTest {
protected:
    // Runs the program inside the sandbox with the given arguments and no input, and waits for it
    // to end. Tests that signal a running process, use a terminal or need another environment
    // build the command themselves from sandbox.command.
    rig::Result cli(const rig::Sandbox &sandbox, const std::vector<std::string> &args,
                    double timeout_s = 60)
    {
        std::vector<std::string> argv = {fault::cli_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return rig::run(sandbox.command(argv), "", timeout_s, program_env());
    }
};

// The summary of each disk, by the path it was given as (its first line
// "PATH[ (MODEL)], TEST test").
std::map<std::string, std::string> summaries(const std::string &out)
{
    // A line that starts with a slash opens the summary of the path up to its first blank or
    // comma; the lines after it are added to that entry. Text before the first heading is dropped.
    // Whatever follows the last summary, such as the table of a batch, is added to the last disk,
    // so cut the output before it where that matters. A path holding a blank would be shortened.
    std::map<std::string, std::string> found;
    std::istringstream in(out);
    std::string line, current;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '/') {
            current = line.substr(0, line.find_first_of(" ,"));
            found[current] = "";
        }
        if (!current.empty())
            found[current] += line + "\n";
    }
    return found;
}

// Returns the single word after the label, or a question mark when there is none, so a missing
// line fails a comparison rather than throwing.
std::string verdict(const std::string &summary)
{
    std::smatch m;
    return std::regex_search(summary, m, std::regex("  Verdict:  (\\w+)")) ? m[1].str() : "?";
}

// The failing blocks listed, each checked to carry its own offset and LBA.
std::vector<uint64_t> failing_blocks(const std::string &summary)
{
    std::vector<uint64_t> blocks;
    // The slowest blocks are listed in much the same way, so the text is cut before them. Without
    // such a list find gives npos and the whole summary is searched.
    const std::string list = summary.substr(0, summary.find("  Slowest blocks:"));
    // The four groups are block, offset, LBA and error name. For block 20 the offset must be 20 *
    // 65536 = 1310720 and the LBA 2560. The name may be any word of capitals starting with E, so
    // an error other than EIO is found and then reported by the check below instead of being
    // passed over.
    const std::regex entry("    block (\\d+), offset (\\d+), LBA (\\d+): (E[A-Z]+) ");
    for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it) {
        const uint64_t block = std::stoull((*it)[1]);
        EXPECT_EQ(std::stoull((*it)[2]), block * kBlock) << (*it)[0];
        EXPECT_EQ(std::stoull((*it)[3]), block * kBlock / 512) << (*it)[0];
        EXPECT_EQ((*it)[4].str(), "EIO") << (*it)[0];
        blocks.push_back(block);
    }
    return blocks;
}

// The defaults stand for a summary with no slowest block listed: UINT64_MAX equals no block of
// these small disks.
struct Slowest {
    uint64_t block = UINT64_MAX;
    double ms = 0;
};
// Takes only the first entry under the heading; the order of the others is not looked at.
Slowest slowest_block(const std::string &summary)
{
    std::smatch m;
    Slowest s;
    if (std::regex_search(summary, m,
                          std::regex("  Slowest blocks:\n    block (\\d+), offset \\d+, LBA \\d+: ([0-9.]+) ms")))
        s = {std::stoull(m[1]), std::stod(m[2])};
    return s;
}

// Reads one count from the Classes line. The label goes into the pattern as it is, so it must hold
// no characters with a special meaning in a regex. The blank or comma before it keeps a label from
// matching the tail of a longer word. UINT64_MAX is returned when the label is missing, which
// differs from the counts compared with it.
uint64_t class_count(const std::string &summary, const std::string &label)
{
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex("  Classes: .*[ ,]" + label + " (\\d+)")))
        return UINT64_MAX;
    return std::stoull(m[1]);
}

std::string tested_line(const std::string &summary)
{
    std::smatch m;
    return std::regex_search(summary, m, std::regex("  Tested:   ([^\n]*)")) ? m[1].str() : "?";
}

// ---------------------------------------------------------------- one disk, its verdict

TEST_F(Unattended, ReadOfOneDiskGivesItsVerdictAndStatus)
{
    // The three cases also fix the exit status: 0 for healthy, 2 for failing, 3 for weak. The 80
    // ms of block 40 lie between 50 and 150, hence its class, and the 600 ms of block 10 exceed
    // 500 and are enough for weak.
    const struct {
        const char *name;
        std::vector<rig::BlockRange> bad;
        std::vector<rig::SlowRange> slow;
        const char *verdict;
        int status;
        std::vector<uint64_t> failing;
        uint64_t slow_block;        // UINT64_MAX: none injected
        const char *slow_class;     // the class the slow block falls in
    } cases[] = {
        {"faulty", {{5, 5}, {20, 22}}, {{40, 40, 80}}, "failing", 2, {5, 20, 21, 22}, 40, "<150ms"},
        {"clean", {}, {}, "healthy", 0, {}, UINT64_MAX, ""},
        {"one block of 600 ms", {}, {{10, 10, 600}}, "weak", 3, {}, 10, ">500ms"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fault::GuardedDisk g(64 * kBlock, c.bad, c.slow, 7);
        const rig::Result r = cli(g.sandbox, {"--read", "/dev/sdv"});
        ASSERT_EQ(r.exit_status, c.status) << r.out << r.err;
        const auto s = summaries(r.out);
        ASSERT_EQ(s.count("/dev/sdv"), 1u) << r.out;
        const std::string &sum = s.at("/dev/sdv");
        EXPECT_EQ(verdict(sum), c.verdict) << sum;
        EXPECT_EQ(tested_line(sum), "64 of 64 blocks of 64 KiB (sectors 0-8191)") << sum;
        EXPECT_EQ(failing_blocks(sum), c.failing) << sum;
        EXPECT_EQ(class_count(sum, "error"), c.failing.size()) << sum;
        // An injected delay must show up as the slowest block and as the single entry of its
        // class. Without one, only the top class is checked to be empty, as an ordinary read takes
        // a varying time and may land in any of the lower classes.
        if (c.slow_block != UINT64_MAX) {
            const Slowest slow = slowest_block(sum);
            EXPECT_EQ(slow.block, c.slow_block) << sum;
            EXPECT_EQ(class_count(sum, c.slow_class), 1u) << sum;
        } else {
            EXPECT_EQ(class_count(sum, ">500ms"), 0u) << sum;
        }
        g.guard.check();  // a read test writes nothing
    }
}

TEST_F(Unattended, ProgressGoesToStandardErrorUnlessQuiet)
{
    fault::GuardedDisk g(16 * kBlock, {}, {}, 8);
    const rig::Result loud = cli(g.sandbox, {"--read", "/dev/sdv"});
    ASSERT_EQ(loud.exit_status, 0) << loud.err;
    // Off a terminal: plain lines, no cursor movement, the last one final.
    EXPECT_TRUE(std::regex_search(loud.err, std::regex("/dev/sdv  100\\.0%  +[0-9.]+ MB/s  done in 0:00:0\\d  0 errors\n$")))
        << loud.err;
    EXPECT_EQ(loud.err.find('\033'), std::string::npos) << loud.err;
    EXPECT_EQ(loud.out.find("100.0%"), std::string::npos) << loud.out;

    // Quiet: not even where the report went.
    const std::string dir = scratch_path("reports");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const rig::Result quiet = cli(g.sandbox, {"--read", "--quiet", "--report", dir, "/dev/sdv"});
    ASSERT_EQ(quiet.exit_status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(verdict(summaries(quiet.out)["/dev/sdv"]), "healthy") << quiet.out;
    EXPECT_FALSE(std::filesystem::is_empty(dir));
}

TEST_F(Unattended, OnATerminalEachDiskKeepsOneProgressLineRedrawnInPlace)
{
    // 100 ms a block, about 3 s: the lines are drawn several times.
    std::vector<rig::FaultyDisk> disks;
    // Declared after the disks, the sandbox is destroyed before them, so the devices it was given
    // outlive it. The other tests that fill a vector of disks keep the same order.
    rig::Sandbox sandbox;
    for (const char *name : {"sdv", "sdw"}) {
        disks.emplace_back(32 * kBlock, std::vector<rig::BlockRange>{},
                           std::vector<rig::SlowRange>{{0, 31, 100}});
        sandbox.add_disk(name, disks.back().device(), disks.back().size());
    }
    rig::Tmux tmux(120, 60, sandbox.command({fault::cli_path(), "--read", "--no-smart", "/dev/sdv", "/dev/sdw"}),
                   program_env());
    // The word left appears once a line can estimate its remaining time, which shows that the
    // lines were drawn in the middle of the run. The wait for the verdict then covers the rest, so
    // the capture holds the final state.
    ASSERT_TRUE(tmux.wait_for("left", 20)) << tmux.capture();
    ASSERT_TRUE(tmux.wait_for("Verdict:", 30)) << tmux.capture();
    int status = -1;
    ASSERT_TRUE(fault::wait_until([&] { return tmux.exited(&status); }, 10));
    EXPECT_EQ(status, 0);
    // The history is taken with the screen: a line printed anew instead of redrawn in place would
    // remain there and raise the count above 1. The two blanks and the percentage in the pattern
    // tell a progress line from the heading of a summary.
    const std::string screen = tmux.capture_history();
    for (const char *name : {"/dev/sdv", "/dev/sdw"}) {
        const std::regex line(std::string("(^|\n)") + name + "  +[0-9.]+%");
        const auto begin = std::sregex_iterator(screen.begin(), screen.end(), line);
        EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 1) << name << "\n" << screen;
        EXPECT_TRUE(std::regex_search(screen, std::regex(std::string(name) + "  100\\.0%.*done in 0:00:0\\d  0 errors")))
            << screen;
    }
}

// A worker's "Report: ..." line comes while the other disk's line is still
// redrawn: it is printed once, above the block, and the block stays one
// line per disk whose last state agrees with the summary.
TEST_F(Unattended, OnATerminalReportLinesComeOnceAboveTheProgressLines)
{
    std::vector<rig::FaultyDisk> disks;
    rig::Sandbox sandbox;
    const struct {
        const char *name;
        uint64_t blocks;
    } layout[] = {{"sdv", 8}, {"sdw", 30}};
    // At 80 ms a block sdv needs about 0.64 s and sdw about 2.4 s, so the report of sdv is
    // finished while the line of sdw is still being redrawn.
    for (const auto &d : layout) {
        disks.emplace_back(d.blocks * kBlock, std::vector<rig::BlockRange>{},
                           std::vector<rig::SlowRange>{{0, d.blocks - 1, 80}});
        sandbox.add_disk(d.name, disks.back().device(), disks.back().size());
    }
    const std::string dir = scratch_path("reports");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    rig::Tmux tmux(150, 60,
                   sandbox.command({fault::cli_path(), "--read", "--no-smart", "--report", dir, "/dev/sdv", "/dev/sdw"}),
                   program_env());
    ASSERT_TRUE(tmux.wait_for("Verdict:", 30)) << tmux.capture();
    int status = -1;
    ASSERT_TRUE(fault::wait_until([&] { return tmux.exited(&status); }, 10));
    EXPECT_EQ(status, 0);
    const std::string screen = tmux.capture_history();
    EXPECT_EQ(fault::count_of(screen, "Report: " + dir + "/"), 2u) << screen;
    const std::map<std::string, std::string> sums = summaries(screen);
    for (const auto &d : layout) {
        const std::string device = std::string("/dev/") + d.name;
        SCOPED_TRACE(device);
        const std::regex line("(^|\n)" + device + "  +[0-9.]+%");
        EXPECT_EQ(std::distance(std::sregex_iterator(screen.begin(), screen.end(), line), std::sregex_iterator()), 1)
            << screen;
        // The same rate, to its last digit, as the summary's.
        std::smatch progress, summary;
        ASSERT_TRUE(std::regex_search(screen, progress,
                                      std::regex(device + "  100\\.0%  +([0-9.]+) MB/s  done in 0:00:0\\d")))
            << screen;
        ASSERT_TRUE(sums.count(device)) << screen;
        ASSERT_TRUE(std::regex_search(sums.at(device), summary, std::regex("  Time: +[0-9.]+ s, ([0-9.]+) MB/s")))
            << sums.at(device);
        // The two numbers are compared as text, so a rate worked out twice from slightly different
        // times could already fail here.
        EXPECT_EQ(progress[1].str(), summary[1].str()) << screen;
    }
    // The lines of the block come after both Report lines.
    EXPECT_LT(screen.rfind("Report: "), screen.find("/dev/sdv  100.0%")) << screen;
}

// ---------------------------------------------------------------- a batch

// Three disks of one model and size, each block 2 ms late (a steady rate),
// one of them 20 ms: after the summaries, one table of the three, and that
// disk is weak for its rate alone, in its summary, its report and picture,
// and in the metrics.
TEST_F(Unattended, ADiskFarSlowerThanItsBatchIsMarkedAndWeak)
{
    std::vector<rig::FaultyDisk> disks;
    rig::Sandbox sandbox;
    // A block of 64 KiB every 2 ms is about 33 MB/s at best, and every 20 ms about 3.3 MB/s. Both
    // delays are far below 500 ms, so they make no block slow by itself, and the rate alone has to
    // make sdx weak.
    const std::vector<std::pair<const char *, std::vector<rig::SlowRange>>> layout = {
        {"sdv", {{0, 31, 2}}}, {"sdw", {{0, 31, 2}}}, {"sdx", {{0, 31, 20}}}};
    for (const auto &[name, slow] : layout) {
        disks.emplace_back(32 * kBlock, std::vector<rig::BlockRange>{}, slow);
        sandbox.add_disk(name, disks.back().device(), disks.back().size());
    }
    const std::string dir = scratch_path("metrics");
    std::filesystem::create_directories(dir);
    const rig::Result r = cli(sandbox, {"--read", "/dev/sdv", "/dev/sdw", "/dev/sdx", "--no-smart", "--quiet",
                                        "--metrics", dir, "--report", dir});
    ASSERT_EQ(r.exit_status, 3) << r.out << r.err;
    // Cut before the table, which would otherwise be added to the summary of sdx. The status of 3
    // above comes from this one weak disk.
    const auto sums = summaries(r.out.substr(0, r.out.find("\nBatch:\n")));
    EXPECT_EQ(verdict(sums.at("/dev/sdv")), "healthy");
    EXPECT_EQ(verdict(sums.at("/dev/sdw")), "healthy");
    EXPECT_EQ(verdict(sums.at("/dev/sdx")), "weak");
    const std::regex reason("    slower than its batch: ([0-9.]+) MB/s against a median of ([0-9.]+) MB/s\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sums.at("/dev/sdx"), m, reason)) << sums.at("/dev/sdx");
    // sdx must run at less than half the median. One slow disk of three cannot pull the median
    // down to its own rate.
    EXPECT_LT(std::stod(m[1]) * 2, std::stod(m[2]));

    // The table: a header and a row a disk, in the order given, the slow one marked.
    const size_t table = r.out.find("\nBatch:\n");
    ASSERT_NE(table, std::string::npos) << r.out;
    const std::string rows = r.out.substr(table);
    EXPECT_TRUE(std::regex_search(rows, std::regex("\n  DEVICE +SERIAL +VERDICT +MB/s +SLOW +FAILING\n"))) << rows;
    // No serial is known here, so the column holds a dash. SLOW and FAILING are 0 for sdx too: its
    // mark comes from the rate. The pattern ends at the end of the output, so nothing may follow
    // the table.
    EXPECT_TRUE(std::regex_search(rows, std::regex("\n  /dev/sdv +- +healthy +[0-9.]+ +0 +0\n  /dev/sdw +- +healthy +[0-9.]+ +0 +0\n"
                                                   "  /dev/sdx +- +weak +[0-9.]+ +0 +0  slower than its batch\n$")))
        << rows;

    // Each report and picture has the verdict of the batch: written when its
    // disk ended, and once more for the slower disk after all had.
    for (size_t i = 0; i < disks.size(); ++i) {
        // The report files and the metrics carry the name of the device behind the sandbox's
        // entry, not sdv, sdw or sdx, so the names are taken from the rig's disks.
        const std::string name = std::filesystem::path(disks[i].device()).filename().string();
        SCOPED_TRACE(name);
        std::vector<std::string> reports;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().rfind(name + "-", 0) == 0 &&
                entry.path().extension() == ".json")
                reports.push_back(entry.path().string());
        // Still one report per disk: the second writing for the slower disk replaces its file and
        // leaves no other one beside it.
        ASSERT_EQ(reports.size(), 1u);
        std::ifstream json_in(reports[0]);
        const nlohmann::json report = nlohmann::json::parse(json_in);
        const bool slow = i == 2;
        EXPECT_EQ(report["verdict"], slow ? "weak" : "healthy");
        const std::string reasons = report["reasons"].dump();
        EXPECT_EQ(reasons.find("slower than its batch: ") != std::string::npos, slow) << reasons;
        // Five characters are the length of ".json"; the picture has the same name with another
        // ending.
        std::ifstream svg_in(reports[0].substr(0, reports[0].size() - 5) + ".svg");
        std::stringstream svg;
        svg << svg_in.rdbuf();
        EXPECT_EQ(svg.str().find("slower than its batch: ") != std::string::npos, slow);
        EXPECT_NE(svg.str().find(std::string("Verdict: ") + (slow ? "weak" : "healthy")), std::string::npos);
    }

    // The metrics say it too: the slow disk weak, the others healthy.
    std::ifstream in(dir + "/vardo.prom");
    std::stringstream prom;
    prom << in.rdbuf();
    for (size_t i = 0; i < disks.size(); ++i) {
        const std::string device = std::filesystem::path(disks[i].device()).filename().string();
        // The labels are compared as one text, in their order, up to the value 1. The reason label
        // is empty even for the slow disk.
        const std::string line = "device=\"" + device + "\",model=\"RIG TEST DISK\",serial=\"\",wwn=\"\",test=\"read\","
                                 "scope=\"disk\",verdict=\"" + (i == 2 ? "weak" : "healthy") + "\",reason=\"\"} 1\n";
        EXPECT_NE(prom.str().find(line), std::string::npos) << line << prom.str();
    }
}

// Loop devices and many USB bridges have no model: four such disks, one of
// them far slower, are a batch by their size (a disk of another size is
// said not compared); the table's serials are the summaries' (here from
// SMART: sysfs has none), and the table is kept beside the reports.
TEST_F(Unattended, ABatchWithoutAModelIsComparedBySizeAndKeptBesideItsReports)
{
    std::vector<rig::FaultyDisk> disks;
    rig::Sandbox sandbox;
    // sdy has 40 blocks instead of 32, so it shares its size with no other disk. The first three
    // form the batch, with each block of sdx delayed ten times as long.
    const struct {
        const char *name;
        uint64_t blocks;
        unsigned ms;
    } layout[] = {{"sdv", 32, 2}, {"sdw", 32, 2}, {"sdx", 32, 20}, {"sdy", 40, 2}};
    for (const auto &d : layout) {
        disks.emplace_back(d.blocks * kBlock, std::vector<rig::BlockRange>{},
                           std::vector<rig::SlowRange>{{0, d.blocks - 1, d.ms}});
        sandbox.add_disk(d.name, disks.back().device(), disks.back().size(), std::nullopt);
    }
    const rig::FakeSmartctl smartctl(R"({"json_format_version": [1, 0], "smartctl": {"exit_status": 0},)"
                                     R"( "serial_number": "RIG-7"})");
    const std::string dir = scratch_path("reports");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::vector<std::string> argv = {fault::cli_path(), "--read", "/dev/sdv", "/dev/sdw", "/dev/sdx", "/dev/sdy",
                                     "--report", dir};
    // cli() passes program_env() unchanged, so the command is built by hand here to add the entry
    // that lets the fake smartctl be found.
    std::vector<std::string> env = program_env();
    env.push_back(smartctl.path_env());
    const rig::Result r = rig::run(sandbox.command(argv), "", 60, env);
    ASSERT_EQ(r.exit_status, 3) << r.out << r.err;
    const auto sums = summaries(r.out.substr(0, r.out.find("\nBatch:\n")));
    EXPECT_EQ(verdict(sums.at("/dev/sdx")), "weak");
    EXPECT_NE(sums.at("/dev/sdx").find("    slower than its batch: "), std::string::npos) << sums.at("/dev/sdx");
    EXPECT_NE(sums.at("/dev/sdv").find("  Disk:     serial RIG-7\n"), std::string::npos) << sums.at("/dev/sdv");
    const std::string rows = r.out.substr(r.out.find("\nBatch:\n"));
    // Each row ends with how its disk was compared. sdy stays healthy and gets a note instead of a
    // mark, since a disk without a partner has no median to be measured against.
    EXPECT_TRUE(std::regex_search(
        rows, std::regex("\n  /dev/sdv +RIG-7 +healthy +[0-9.]+ +0 +0  compared by size: no model known\n"
                         "  /dev/sdw +RIG-7 +healthy +[0-9.]+ +0 +0  compared by size: no model known\n"
                         "  /dev/sdx +RIG-7 +weak +[0-9.]+ +0 +0  slower than its batch \\(by size: no model known\\)\n"
                         "  /dev/sdy +RIG-7 +healthy +[0-9.]+ +0 +0  not compared: no model known, and no other disk "
                         "of its size without one ran through\n$")))
        << rows;

    // The table's files: one JSON and one CSV, each disk with its serial,
    // verdict, rate and failing blocks and its report beside them.
    std::vector<std::string> batch_json, batch_csv;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The batch- prefix separates the table's files from the reports of single disks. Of the
        // table's files, whatever is not JSON goes to the CSV list, so an unexpected third kind of
        // file would make the count there 2 and fail.
        if (name.rfind("batch-", 0) == 0)
            (entry.path().extension() == ".json" ? batch_json : batch_csv).push_back(entry.path().string());
    }
    ASSERT_EQ(batch_json.size(), 1u);
    ASSERT_EQ(batch_csv.size(), 1u);
    EXPECT_NE(r.err.find("Batch: " + batch_json[0] + "\n"), std::string::npos) << r.err;
    std::ifstream in(batch_json[0]);
    const nlohmann::json batch = nlohmann::json::parse(in);
    EXPECT_EQ(batch.at("test"), "read");
    ASSERT_EQ(batch.at("disks").size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const nlohmann::json &disk = batch["disks"][i];
        SCOPED_TRACE(layout[i].name);
        EXPECT_EQ(disk.at("device"), std::string("/dev/") + layout[i].name);
        EXPECT_EQ(disk.at("serial"), "RIG-7");
        EXPECT_EQ(disk.at("verdict"), i == 2 ? "weak" : "healthy");
        EXPECT_GT(disk.at("bytes_per_second").get<double>(), 0);
        EXPECT_EQ(disk.at("failing_blocks"), 0);
        // A default json value is null: sdy was compared with nothing.
        EXPECT_EQ(disk.at("compared_by"), i == 3 ? nlohmann::json() : nlohmann::json("size"));
        EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/" + disk.at("report").get<std::string>()));
    }
    std::ifstream csv_in(batch_csv[0]);
    std::stringstream csv;
    csv << csv_in.rdbuf();
    // CRLF ends each row: one header and four disks make 5. The size of sdx is 32 * 65536 =
    // 2097152 bytes.
    EXPECT_EQ(fault::count_of(csv.str(), "\r\n"), 5u) << csv.str();
    EXPECT_NE(csv.str().find("\r\n/dev/sdx,,RIG-7,,2097152,weak,"), std::string::npos) << csv.str();
}

// A batch stopped by Ctrl+C: each summary gives the command that resumes
// its disk and the table the one that resumes them all, shell-quoted (the
// report folder's name has a blank and a quote); --check-only of a report
// shows what is left; the batch goes on in one run with its table.
TEST_F(Unattended, AnInterruptedBatchResumesAtOnceWithTheCommandItPrinted)
{
    constexpr uint64_t kBlocks = 64;  // 30 ms a block: 2 s a disk
    std::vector<rig::FaultyDisk> disks;
    rig::Sandbox sandbox;
    const char *names[] = {"sdv", "sdw", "sdx"};
    for (const char *name : names) {
        disks.emplace_back(kBlocks * kBlock, std::vector<rig::BlockRange>{},
                           std::vector<rig::SlowRange>{{0, kBlocks - 1, 30}});
        sandbox.add_disk(name, disks.back().device(), disks.back().size());
    }
    const std::string dir = scratch_path("it's a batch");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Lists the folder afresh at each call: first to see the reports appear, then to match them to
    // the disks, and last to check the resumed run. The JSON of the batch table is left out, since
    // it is not a report of one disk.
    const auto reports = [&] {
        std::vector<std::string> found;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".json" && entry.path().filename().string().rfind("batch-", 0) != 0)
                found.push_back(entry.path().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    rig::Child first(sandbox.command({fault::cli_path(), "--read", "/dev/sdv", "/dev/sdw", "/dev/sdx", "--no-smart",
                                      "--quiet", "--report", dir}),
                     program_env());
    // Three reports exist while the disks are still being read, so the signal comes when each has
    // a file to resume from. Sent earlier, it could leave a disk without one.
    ASSERT_TRUE(fault::wait_until([&] { return reports().size() == 3; }, 10)) << "no checkpoints";
    first.signal(SIGINT);
    int status = -1;
    ASSERT_TRUE(first.wait_exit(20, &status, nullptr));
    ASSERT_EQ(status, 4) << first.stderr_text();
    const std::string out = first.stdout_text();
    // The kept reports, in the order of the disks.
    std::vector<std::string> kept(3);
    // The sorted file names need not follow the order of the disks, so each report is matched by
    // the device path inside it. A disk without a match keeps an empty string, which the loop
    // below refuses.
    for (const std::string &report : reports()) {
        const nlohmann::json j = nlohmann::json::parse(std::ifstream(report));
        for (size_t i = 0; i < 3; ++i)
            if (j.at("device").at("path") == std::string("/dev/") + names[i])
                kept[i] = report;
    }
    // Quotes a path the way the program must print it: it's becomes 'it'\''s'. The quotes are put
    // on unconditionally, which fits here because the folder's name, part of each path, needs
    // them.
    const auto quoted = [](const std::string &path) {
        return "'" + std::regex_replace(path, std::regex("'"), "'\\''") + "'";
    };
    // --no-smart and --report are carried over; --quiet, though given to the first run, is not.
    const std::string report_option = " --no-smart --report " + quoted(dir);
    std::string all = "Resume all: vardo-cli --read";
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const std::string device = std::string("/dev/") + names[i];
        const std::string summary = summaries(out.substr(0, out.find("\nBatch:\n")))[device];
        EXPECT_EQ(verdict(summary), "interrupted") << summary;
        const std::string report = kept[i];
        ASSERT_FALSE(report.empty());
        EXPECT_NE(summary.find("  Resume:   vardo-cli --read --resume " + quoted(report) + report_option + "\n"),
                  std::string::npos)
            << summary;
        all += " --resume " + quoted(report);
    }
    const size_t all_at = out.find(all + report_option + "\n");
    ASSERT_NE(all_at, std::string::npos) << out;
    EXPECT_GT(all_at, out.find("\nBatch:\n")) << out;

    // What a check of one of them would test: the blocks left.
    const nlohmann::json sdv_kept = nlohmann::json::parse(std::ifstream(kept[0]));
    const uint64_t done = sdv_kept.at("blocks_done");
    // Both bounds are needed for a meaningful check: at 0 or 64 blocks there would be no split
    // between what is done and what is left.
    ASSERT_GT(done, 0u);
    ASSERT_LT(done, kBlocks);
    const rig::Result check = rig::run(
        sandbox.command({fault::cli_path(), "--read", "--check-only", "--resume", kept[0]}), "", 30, program_env());
    EXPECT_EQ(check.exit_status, 0) << check.err;
    // With 10 blocks done, say, the line reads 54 blocks left of 64 and sectors 1280-8191, as a
    // block holds 128 sectors of 512 bytes. The range starts at the first block not yet done. No
    // device is given: the kept report names it.
    EXPECT_EQ(check.out, "/dev/sdv: would be read: " + std::to_string(kBlocks - done) + " blocks of 64 KiB left of " +
                             std::to_string(kBlocks) + " (" + std::to_string(done) +
                             " done by the kept report), sectors " + std::to_string(done * 128) + "-" +
                             std::to_string(kBlocks * 128 - 1) + "\n");

    // The printed command, as a shell reads it, resumes all three at once.
    const std::string command = out.substr(all_at + std::string("Resume all: vardo-cli").size());
    // The program's name is cut from the printed line and the rest goes to bash as it stands, with
    // $0 set to the path of the program under test. bash then undoes the quoting, so a wrongly
    // quoted path would reach the program split or broken.
    const rig::Result resumed = rig::run(
        sandbox.command({"/bin/bash", "-c", "exec \"$0\"" + command.substr(0, command.find('\n')), fault::cli_path()}),
        "", 60, program_env());
    ASSERT_EQ(resumed.exit_status, 0) << resumed.out << resumed.err;
    const auto sums = summaries(resumed.out.substr(0, resumed.out.find("\nBatch:\n")));
    for (const char *name : names) {
        SCOPED_TRACE(name);
        // The summary after a resume covers the whole disk, both runs together, and not just the
        // blocks of the second.
        EXPECT_EQ(tested_line(sums.at(std::string("/dev/") + name)),
                  "64 of 64 blocks of 64 KiB (sectors 0-8191)");
        EXPECT_EQ(verdict(sums.at(std::string("/dev/") + name)), "healthy");
    }
    // The dot does not match a line break in this regex grammar, so each .*\n takes one line: the
    // header and then three rows, up to the end of the output.
    EXPECT_TRUE(std::regex_search(resumed.out, std::regex("\nBatch:\n.*\n  /dev/sdv .*\n  /dev/sdw .*\n  /dev/sdx .*\n$")))
        << resumed.out;
    EXPECT_EQ(resumed.out.find("Resume:   vardo-cli"), std::string::npos) << resumed.out;
    EXPECT_EQ(resumed.out.find("Resume all:"), std::string::npos) << resumed.out;
    size_t finished = 0;
    for (const std::string &report : reports()) {
        const nlohmann::json j = nlohmann::json::parse(std::ifstream(report));
        // Reports in another state are passed over. The three finished ones must each list two
        // runs, the one interrupted and the one that resumed it.
        if (j.at("state") != "finished")
            continue;
        ++finished;
        EXPECT_EQ(j.at("runs").size(), 2u) << report;
    }
    EXPECT_EQ(finished, 3u);
}

// The table compares disks with each other, so a run over a single disk must print none.
TEST_F(Unattended, OneDiskHasNoBatchTable)
{
    rig::FaultyDisk disk(16 * kBlock, {}, {});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const rig::Result r = cli(sandbox, {"--read", "/dev/sdv", "--no-smart", "--quiet"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Batch:"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------- a range

TEST_F(Unattended, RangeTestsOnlyTheBlocksItCovers)
{
    fault::GuardedDisk g(64 * kBlock, {{20, 20}}, {}, 9);
    // A range is widened outward to whole blocks of 128 sectors. Sector 2561 lies inside block 20,
    // so 20 * 128 = 2560 to 2687 is read. 2688 = 21 * 128 and 8191, the last sector, are already
    // block edges: 64 - 21 = 43 blocks and no message. The disk's one bad block, 20, must be
    // reported just for the ranges that cover it.
    const struct {
        const char *range;
        const char *tested;
        std::vector<uint64_t> failing;
        int status;
        const char *widened;  // the sectors said at the start; null: none said
    } cases[] = {
        // 2304 is the first sector of block 18, 2900 lies in block 22.
        {"2304-2900", "5 of 5 blocks of 64 KiB (sectors 2304-2943)", {20}, 2, "2304-2943"},
        {"0-1000", "8 of 8 blocks of 64 KiB (sectors 0-1023)", {}, 0, "0-1023"},
        {"2561-2561", "1 of 1 blocks of 64 KiB (sectors 2560-2687)", {20}, 2, "2560-2687"},
        {"8191-8191", "1 of 1 blocks of 64 KiB (sectors 8064-8191)", {}, 0, "8064-8191"},
        {"2688-8191", "43 of 43 blocks of 64 KiB (sectors 2688-8191)", {}, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        const rig::Result r = cli(g.sandbox, {"--read", "--range", c.range, "/dev/sdv"});
        ASSERT_EQ(r.exit_status, c.status) << r.out << r.err;
        const std::string sum = summaries(r.out)["/dev/sdv"];
        EXPECT_EQ(tested_line(sum), c.tested) << sum;
        EXPECT_EQ(failing_blocks(sum), c.failing) << sum;
        // A null widened is replaced by an empty text, as a string must not be built from a null
        // pointer. The position found is used only in the other branch, where it must be 0.
        const size_t said = r.err.find(std::string("vardo-cli: --range ") + c.range +
                                       " widened to whole 64 KiB blocks: sectors " +
                                       (c.widened != nullptr ? c.widened : "") + " of /dev/sdv are read\n");
        if (c.widened == nullptr) {
            EXPECT_EQ(r.err.find("widened"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(said, 0u) << "said first, before any progress:\n" << r.err;
        }
    }
    g.guard.check();
}

// A DEVICE path is the user's text and may hold any byte: every line that
// names it on the terminal (the range said, the progress, the summary)
// shows ESC and BEL escaped.
TEST_F(Unattended, ControlCharactersOfADevicePathAreEscapedEverywhere)
{
    fault::GuardedDisk g(16 * kBlock, {}, {}, 10);
    // The path is a link whose name holds a raw ESC and BEL. The range of sector 1 alone is there
    // to force the widening message, which names the device too: sector 1 lies in block 0, hence
    // sectors 0-127 below.
    const std::string script =
        "odd=\"/dev/$(printf 'x\\033[31m\\007')\"\n"
        "ln -s sdv \"$odd\" || exit 3\n"
        "exec \"$0\" --read --no-smart --range 1-1 \"$odd\"\n";
    const rig::Result r = rig::run(g.sandbox.command({"/bin/sh", "-c", script, fault::cli_path()}), "", 60,
                                   program_env());
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // Both streams are checked for the raw bytes; the escaped form is then looked for, because a
    // program that dropped the characters would pass the first check.
    for (const std::string &text : {r.out, r.err}) {
        EXPECT_EQ(text.find('\033'), std::string::npos) << text;
        EXPECT_EQ(text.find('\007'), std::string::npos) << text;
    }
    const std::string shown = "/dev/x\\x1b[31m\\x07";
    EXPECT_NE(r.err.find("sectors 0-127 of " + shown + " are read\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(shown + "  100.0%"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(shown + " (RIG TEST DISK), read test"), std::string::npos) << r.out;
}

// A folder that takes files at the start but is full by the end: the disk
// is tested, its verdict healthy, and the run still fails for the lost
// output.
TEST_F(Unattended, AReportOrMetricsThatCannotBeWrittenEndTheRunWithStatusOne)
{
    const struct {
        const char *option;
        const char *said;
    } cases[] = {
        {"--report", "/dev/sdv: report not written: "},
        {"--metrics", "/dev/sdv: metrics not written: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        fault::GuardedDisk g(16 * kBlock, {}, {}, 11);
        // dd writes until the small tmpfs has no space left, and its expected failure is ignored.
        // An empty file can still be created there, but data cannot be stored. The exit codes 3
        // and 4 mark a failed setup. The program's own status is printed, since the script goes on
        // to unmount and ends with the status of rmdir.
        const std::string script =
            std::string("dir=$(mktemp -d /tmp/vardo-rig-full-XXXXXX) || exit 3\n"
                        "mount -t tmpfs -o size=64k vardo-rig-full \"$dir\" || exit 4\n"
                        "dd if=/dev/zero of=\"$dir/fill\" bs=4k 2>/dev/null\n"
                        "\"$0\" --read --no-smart /dev/sdv ") +
            c.option + " \"$dir\"\necho \"status: $?\"\numount \"$dir\"; rmdir \"$dir\"\n";
        const rig::Result r =
            rig::run(g.sandbox.command({"/bin/sh", "-c", script, fault::cli_path()}), "", 60, program_env());
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("status: 1\n"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(verdict(summaries(r.out)["/dev/sdv"]), "healthy") << r.out;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

// ---------------------------------------------------------------- several disks

TEST_F(Unattended, ThreeDisksAtOnceEachWithItsOwnResult)
{
    // Three different sizes make a mixed-up result visible: the tested ranges end at sectors 4095,
    // 8191 and 6143.
    rig::TestDisk first(32 * kBlock);
    rig::FaultyDisk faulty(64 * kBlock, {{7, 7}, {50, 51}}, {});
    rig::TestDisk third(48 * kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", first.device(), first.size());
    sandbox.add_disk("sdw", faulty.device(), faulty.size());
    sandbox.add_disk("sdx", third.device(), third.size());
    const rig::Result r = cli(sandbox, {"--read", "/dev/sdv", "/dev/sdw", "/dev/sdx"});
    // One failing disk sets the status of the whole run to 2, though the other two are healthy.
    ASSERT_EQ(r.exit_status, 2) << r.out << r.err;
    auto s = summaries(r.out);
    ASSERT_EQ(s.size(), 3u) << r.out;
    EXPECT_EQ(verdict(s["/dev/sdv"]), "healthy") << s["/dev/sdv"];
    EXPECT_EQ(tested_line(s["/dev/sdv"]), "32 of 32 blocks of 64 KiB (sectors 0-4095)");
    EXPECT_TRUE(failing_blocks(s["/dev/sdv"]).empty());
    EXPECT_EQ(verdict(s["/dev/sdw"]), "failing") << s["/dev/sdw"];
    EXPECT_EQ(tested_line(s["/dev/sdw"]), "64 of 64 blocks of 64 KiB (sectors 0-8191)");
    EXPECT_EQ(failing_blocks(s["/dev/sdw"]), (std::vector<uint64_t>{7, 50, 51}));
    EXPECT_EQ(verdict(s["/dev/sdx"]), "healthy") << s["/dev/sdx"];
    EXPECT_EQ(tested_line(s["/dev/sdx"]), "48 of 48 blocks of 64 KiB (sectors 0-6143)");
    EXPECT_TRUE(failing_blocks(s["/dev/sdx"]).empty());
    // The summaries come in the order of the command line.
    EXPECT_LT(r.out.find("/dev/sdv (RIG TEST DISK), read test"), r.out.find("/dev/sdw (RIG TEST DISK), read test"));
    EXPECT_LT(r.out.find("/dev/sdw (RIG TEST DISK), read test"), r.out.find("/dev/sdx (RIG TEST DISK), read test"));
    EXPECT_NE(r.err.find("/dev/sdw  100.0%"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 errors"), std::string::npos) << r.err;
}

TEST_F(Unattended, SigintStopsEveryDiskAndClosesItInterrupted)
{
    // 100 ms a block: a run of 6 s per disk unless it is stopped.
    std::vector<rig::FaultyDisk> disks;
    rig::Sandbox sandbox;
    const char *names[] = {"sdv", "sdw", "sdx"};
    for (const char *name : names) {
        disks.emplace_back(64 * kBlock, std::vector<rig::BlockRange>{},
                           std::vector<rig::SlowRange>{{0, 63, 100}});
        sandbox.add_disk(name, disks.back().device(), disks.back().size());
    }
    rig::Child child(sandbox.command({fault::cli_path(), "--read", "/dev/sdv", "/dev/sdw", "/dev/sdx"}),
                     program_env());
    // Progress lines show that every disk is under way.
    ASSERT_TRUE(fault::wait_until(
        [&] { return child.stderr_text().find("/dev/sdx ") != std::string::npos; }, 20))
        << child.stderr_text();
    child.signal(SIGINT);
    int status = -1, signo = -1;
    ASSERT_TRUE(child.wait_exit(20, &status, &signo));
    // No signal number and status 4: the program caught the signal, wrote its summaries and exited
    // by itself.
    EXPECT_EQ(signo, 0);
    EXPECT_EQ(status, 4) << child.stdout_text() << child.stderr_text();
    auto s = summaries(child.stdout_text());
    for (const char *name : names) {
        const std::string sum = s[std::string("/dev/") + name];
        EXPECT_EQ(verdict(sum), "interrupted") << name << "\n" << child.stdout_text();
        std::smatch m;
        // The number of blocks read depends on when the signal came, so it is taken from the
        // Tested line. It must lie strictly between 0 and 64 and appear again in the sentence
        // about the stop.
        ASSERT_TRUE(std::regex_search(sum, m, std::regex("Tested:   (\\d+) of 64 blocks"))) << sum;
        EXPECT_LT(std::stoull(m[1]), 64u) << sum;
        EXPECT_GT(std::stoull(m[1]), 0u) << sum;
        EXPECT_NE(sum.find("Stopped after " + m[1].str() + " of 64 blocks."), std::string::npos) << sum;
    }
    for (const rig::FaultyDisk &d : disks)
        EXPECT_DISK_CLOSED(d.device());
}

TEST_F(Unattended, ASecondSigintWhileTheDisksStopEndsTheProgram)
{
    // 1.5 s a block: the first signal leaves every disk in a block for a while.
    std::vector<rig::FaultyDisk> disks;
    rig::Sandbox sandbox;
    for (const char *name : {"sdv", "sdw"}) {
        disks.emplace_back(16 * kBlock, std::vector<rig::BlockRange>{},
                           std::vector<rig::SlowRange>{{0, 15, 1500}});
        sandbox.add_disk(name, disks.back().device(), disks.back().size());
    }
    rig::Child child(sandbox.command({fault::cli_path(), "--read", "/dev/sdv", "/dev/sdw"}), program_env());
    ASSERT_TRUE(fault::wait_until(
        [&] { return child.stderr_text().find("/dev/sdw ") != std::string::npos; }, 20))
        << child.stderr_text();
    child.signal(SIGINT);
    // The pause keeps the two signals apart, as a second SIGINT sent while the first is still
    // pending would be merged with it. At 100 ms against 1500 ms a block, it is meant to arrive
    // while the disks are finishing theirs.
    fault::sleep_ms(100);
    child.signal(SIGINT);
    int status = -1, signo = -1;
    ASSERT_TRUE(child.wait_exit(20, &status, &signo));
    // Ended by the signal itself, not by an exit status, and with no summary printed. The disks
    // must be released even so.
    EXPECT_EQ(signo, SIGINT) << "status " << status << "\n" << child.stdout_text();
    EXPECT_EQ(child.stdout_text(), "") << "no summary after the second signal";
    for (const rig::FaultyDisk &d : disks)
        EXPECT_DISK_CLOSED(d.device());
}

// ---------------------------------------------------------------- writing

// sdv holds a GPT, sdw nothing a write would destroy; both hold a pattern.
struct TwoDisks {
    // The members are destroyed in reverse order, so the guard and the sandbox go before the disks
    // they were given.
    rig::TestDisk with_table{64 * kBlock};
    rig::TestDisk blank{32 * kBlock};
    rig::Sandbox sandbox;
    ContentGuard guard;

    // The pattern goes on before the partition table, which it could otherwise overwrite, and the
    // guard is given the disks last, when their content is final. EXPECT is used because a fatal
    // assertion returns from its function in a way a constructor does not allow.
    TwoDisks()
    {
        with_table.fill_pattern(21);
        blank.fill_pattern(22);
        const rig::Result table = rig::run({"sfdisk", "--quiet", "--label", "gpt", with_table.device()},
                                           "size=1MiB\n", 30);
        EXPECT_EQ(table.exit_status, 0) << table.out << table.err;
        sandbox.add_disk("sdv", with_table.device(), with_table.size());
        sandbox.add_disk("sdw", blank.device(), blank.size());
        guard.add("sdv", with_table.device(), with_table.size());
        guard.add("sdw", blank.device(), blank.size());
    }
};

TEST_F(Unattended, WriteZerosOnlyOnAConfirmedDiskWithNothingInTheWay)
{
    // The refusals differ in reach. A missing or unmatched --destroy ends the run before any disk
    // is written, the confirmed one included. A partition table found without --force holds back
    // that disk alone: in the last case sdw is still written, yet the status is 1. The order of
    // the --destroy options need not be that of the devices.
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *message;  // on standard error
        std::vector<std::string> written;
    } cases[] = {
        {"no --destroy", {"--write-zeros", "/dev/sdw"}, 1,
         "nothing is written to /dev/sdw unless it is also named with --destroy /dev/sdw", {}},
        {"--destroy names another disk", {"--write-zeros", "/dev/sdw", "--destroy", "/dev/sdv"}, 1,
         "--destroy /dev/sdv names a disk that is not among the DEVICEs to write", {}},
        {"one of two not confirmed", {"--write-zeros", "/dev/sdw", "/dev/sdv", "--destroy", "/dev/sdw"}, 1,
         "nothing is written to /dev/sdv unless", {}},
        {"a --destroy of a disk not tested stops the confirmed one too",
         {"--write-zeros", "/dev/sdw", "--destroy", "/dev/sdw", "--destroy", "/dev/sdv"}, 1,
         "--destroy /dev/sdv names a disk that is not among the DEVICEs to write", {}},
        {"a partition table without --force", {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv"}, 1,
         "/dev/sdv: not tested: /dev/sdv holds a gpt partition table; not written without --force", {}},
        {"a partition table with --force",
         {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv", "--force"}, 0,
         "/dev/sdv holds a gpt partition table; --force: writing zeros over it", {"sdv"}},
        {"a blank disk needs no --force", {"--write-zeros", "/dev/sdw", "--destroy", "/dev/sdw"}, 0,
         "", {"sdw"}},
        {"two disks, both confirmed, at once",
         {"--write-zeros", "/dev/sdv", "/dev/sdw", "--destroy", "/dev/sdw", "--destroy", "/dev/sdv", "--force"},
         0, "", {"sdv", "sdw"}},
        {"of two disks the one with a table refused, the other written",
         {"--write-zeros", "/dev/sdv", "/dev/sdw", "--destroy", "/dev/sdw", "--destroy", "/dev/sdv"}, 1,
         "/dev/sdv holds a gpt partition table; not written without --force", {"sdw"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TwoDisks d;
        const rig::Result r = cli(d.sandbox, c.args);
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        if (*c.message != '\0') {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        // The names are the disks the case expects to be written; a disk not named must be as it
        // was.
        d.guard.check(c.written);
    }
}

std::string whole_content(const std::string &device, uint64_t size)
{
    std::ifstream in(device, std::ios::binary);
    // The buffer starts as zeros, so a short read would look like a zeroed disk. The count of
    // bytes read is checked for that reason.
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    EXPECT_EQ(static_cast<uint64_t>(in.gcount()), size) << device;
    return bytes;
}

TEST_F(Unattended, WriteZerosOverARangeWritesOnlyItsBlocks)
{
    TwoDisks d;
    const uint64_t size = d.blank.size();
    const std::string before = whole_content(d.blank.device(), size);
    const std::string table_sum = rig::checksum(d.with_table.device(), d.with_table.size());
    // Sectors 1000-1500 lie in blocks 7 to 11.
    const rig::Result r = cli(d.sandbox, {"--write-zeros", "--range", "1000-1500", "/dev/sdw", "--destroy", "/dev/sdw"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(tested_line(summaries(r.out)["/dev/sdw"]), "5 of 5 blocks of 64 KiB (sectors 896-1535)") << r.out;
    // Before the first block is written, not only in the summary.
    EXPECT_EQ(r.err.find("vardo-cli: --range 1000-1500 widened to whole 64 KiB blocks: sectors 896-1535 of "
                         "/dev/sdw are written\n"),
              0u)
        << r.err;
    // Through the loop device's own cache, dropped by the rig's checksum.
    (void)rig::checksum(d.blank.device(), size);
    const std::string after = whole_content(d.blank.device(), size);
    ASSERT_EQ(after.size(), before.size());
    // Byte bounds with the end excluded: 7 * 65536 = 458752 up to 12 * 65536 = 786432. The content
    // is then compared in three parts, so a write one block too early or too late is told from a
    // range not fully zeroed.
    const uint64_t first = 7 * kBlock, end = 12 * kBlock;
    EXPECT_EQ(after.substr(0, first), before.substr(0, first)) << "written before the range";
    EXPECT_EQ(after.substr(first, end - first), std::string(end - first, '\0')) << "the range not zeroed";
    EXPECT_EQ(after.substr(end), before.substr(end)) << "written after the range";
    EXPECT_EQ(rig::checksum(d.with_table.device(), d.with_table.size()), table_sum) << "the other disk changed";
}

TEST_F(Unattended, DestroyByAnotherNameOfTheSameDiskConfirmsIt)
{
    TwoDisks d;
    // A link made inside the sandbox: another path, the same device number.
    const std::string script = "ln -s /dev/sdw /dev/blank-alias && exec \"$0\" \"$@\"";
    // The argument after the script becomes $0 and the rest $@, so the shell makes the link and
    // then turns into the program. The disk to write is given by its own path and confirmed by the
    // link alone.
    std::vector<std::string> argv = {"/bin/sh", "-c", script, fault::cli_path(), "--write-zeros",
                                     "/dev/sdw", "--destroy", "/dev/blank-alias"};
    const rig::Result r = rig::run(d.sandbox.command(argv), "", 60, program_env());
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(verdict(summaries(r.out)["/dev/sdw"]), "healthy") << r.out;
    d.guard.check({"sdw"});
}

TEST_F(Unattended, WriteZerosOfAMountedDiskIsRefusedEvenWithForce)
{
    rig::TestDisk disk(16 << 20);
    // Inode tables and journal written now: the kernel would otherwise zero
    // them in the background once mounted, and the checksums around the run
    // would differ whatever vardo-cli did.
    const rig::Result mkfs = rig::run(
        {"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", disk.device()}, "", 60);
    ASSERT_EQ(mkfs.exit_status, 0) << mkfs.err;
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    // Mounted inside the sandbox's namespace only; checksums around the run.
    const std::string script =
        "mnt=$(mktemp -d /tmp/vardo-rig-unattended-mnt-XXXXXX) || exit 3\n"
        "mount -t ext4 /dev/sdv \"$mnt\" || exit 4\n"
        "echo kept > \"$mnt/kept.txt\" && sync\n"
        "before=$(sha1sum < /dev/sdv)\n"
        "\"$0\" --write-zeros /dev/sdv --destroy /dev/sdv --force\n"
        "status=$?\n"
        "sync\n"
        "after=$(sha1sum < /dev/sdv)\n"
        "umount \"$mnt\" && rmdir \"$mnt\"\n"
        "echo \"status: $status\"\n"
        "[ \"$before\" = \"$after\" ] && echo unchanged\n";
    const rig::Result r =
        rig::run(sandbox.command({"/bin/sh", "-c", script, fault::cli_path()}), "", 60, program_env());
    // The script ends with the comparison of the two checksums, so its status is nonzero when they
    // differ. The program's status is kept in a variable and printed, as the commands after it
    // would replace it.
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("status: 1\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("unchanged\n"), std::string::npos) << r.out;
    // The refusal is told twice: the reason on standard error, and in the summary that the disk
    // was not tested.
    EXPECT_NE(r.err.find("is in use by the system"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Not tested: cannot be opened for writing"), std::string::npos) << r.out;
    // -f checks the filesystem even if it is marked as in order, and -n opens it read-only, so the
    // check itself changes nothing. It runs after the script has unmounted the disk.
    const rig::Result fsck = rig::run({"e2fsck", "-fn", disk.device()}, "", 60);
    EXPECT_EQ(fsck.exit_status, 0) << fsck.out << fsck.err;
}

// ---------------------------------------------------------------- bad input

TEST_F(Unattended, BadInputIsRefusedBeforeAnythingStarts)
{
    rig::TestDisk disk(64 * kBlock);
    disk.fill_pattern(31);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    ContentGuard guard;
    guard.add("sdv", disk.device(), disk.size());
    const std::string file = scratch_path("plain-file");
    ASSERT_EQ(rig::run({"/bin/sh", "-c", "echo x > \"$0\"", file}, "", 10).exit_status, 0);
    const std::string dir = scratch_path("");

    // Each would write zeros over the disk if it were let through.
    const std::vector<std::string> write = {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv", "--force"};
    // Each case adds its words to a full, confirmed write command, so that addition is the one
    // reason to refuse. The disk has 64 * 128 = 8192 sectors, numbered 0 to 8191: the range 0-8192
    // goes one past the end, and 8192-8192 starts there. Naming /dev/sdv a second time is refused
    // as well.
    const struct {
        std::vector<std::string> extra;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "vardo-cli: unknown option '--bogus'\nTry 'vardo-cli --help'"},
        {{"-Z"}, "vardo-cli: unknown option '-Z'"},
        {{"--range", "100-50"}, "--range 100-50: the first sector is after the last"},
        {{"--range", "0-8192"}, "--range 0-8192 is not on /dev/sdv: its sectors are 0-8191"},
        {{"--range", "8192-8192"}, "is not on /dev/sdv"},
        {{"--range", "ten-20"}, "--range ten-20: expected FIRST-LAST"},
        {{"--range", "10:20"}, "expected FIRST-LAST"},
        {{file}, file + ": not a block device"},
        {{dir}, "is a directory, not a block device"},
        {{"/dev/sdz"}, "/dev/sdz: No such file or directory"},
        {{"/dev/sdv"}, "/dev/sdv and /dev/sdv are the same disk"},
        {{"--destroy", "/dev/nothing"}, "--destroy /dev/nothing: No such file or directory"},
        {{"--max-errors", "none"}, "--max-errors none: expected a number of failing blocks"},
        // What was typed is quoted, its control characters escaped.
        {{"--range", "1\033[2J"}, "vardo-cli: --range 1\\x1b[2J: expected FIRST-LAST"},
        {{"--report", "/nowhere\033[2J"}, "vardo-cli: /nowhere\\x1b[2J: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = write;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.extra.front());
        const rig::Result r = cli(sandbox, args);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "a summary means something ran";
    }
    // Checked once after all cases, as not one of them may write to the disk.
    guard.check();
}

}  // namespace
