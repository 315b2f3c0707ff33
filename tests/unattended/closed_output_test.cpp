// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --read of two disks whose output is a pipe that closes early
// (`| head`): the printing stops, the tests do not. Both disks are tested
// to their end, both reports and the metrics are written, the run fails
// with status 1 and says, where standard error still works, what stopped.
#include <dirent.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "fault_support.h"

namespace {

using rig::kBlock;

class ClosedOutput : public fault::FaultTest {};

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

size_t count_ending(const std::vector<std::string> &names, const std::string &end)
{
    size_t n = 0;
    for (const std::string &name : names)
        n += name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    return n;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ClosedOutput, APipeClosedEarlyStopsThePrintingNotTheTests)
{
    const struct {
        const char *name;
        const char *extra;     // more options
        const char *redirect;  // the shell's redirections and pipe after the command
        const char *said;      // on standard error (kept in a file), or null when it went into the pipe
    } cases[] = {
        {"both streams into head", "", "2>&1 | head -c 1 >/dev/null", nullptr},
        {"the JSON lines into head", "--json", "2>\"$dir/err\" | head -c 100 >/dev/null",
         "vardo-cli: standard output: printing stopped (Broken pipe)"},
        {"the summary into a closed pipe", "", "2>\"$dir/err\" | true",
         "vardo-cli: standard output: printing stopped (Broken pipe)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 40 ms a block: the pipe closes while both disks are being read,
        // the first disk ends a second before the other.
        std::vector<rig::FaultyDisk> disks;
        rig::Sandbox sandbox;
        const struct {
            const char *name;
            uint64_t blocks;
        } layout[] = {{"sdv", 16}, {"sdw", 40}};
        for (const auto &d : layout) {
            disks.emplace_back(d.blocks * kBlock, std::vector<rig::BlockRange>{},
                               std::vector<rig::SlowRange>{{0, d.blocks - 1, 40}});
            sandbox.add_disk(d.name, disks.back().device(), disks.back().size());
        }
        const std::string dir = scratch_path(std::string("out-") + std::to_string(&c - cases));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string script = std::string("dir=$1\n\"$0\" --read --no-smart ") + c.extra +
                                   " /dev/sdv /dev/sdw --report \"$dir\" --metrics \"$dir\" " + c.redirect +
                                   "\necho \"status: ${PIPESTATUS[0]}\"\n";
        const rig::Result r = rig::run(sandbox.command({"/bin/bash", "-c", script, fault::cli_path(), dir}), "",
                                       60, program_env());
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("status: 1\n"), std::string::npos) << r.out << r.err;
        const std::vector<std::string> names = names_in(dir);
        // A report per disk and the batch's table.
        EXPECT_EQ(count_ending(names, ".json"), 3u) << testing::PrintToString(names);
        EXPECT_EQ(count_ending(names, ".badblocks"), 2u) << testing::PrintToString(names);
        const std::string metrics = file_text(dir + "/vardo.prom");
        for (const auto &d : layout)
            EXPECT_TRUE(std::regex_search(metrics, std::regex("vardo_test_done_blocks\\{[^}]*\\} " +
                                                              std::to_string(d.blocks) + "\n")))
                << d.name << "\n" << metrics;
        if (c.said != nullptr) {
            const std::string err = file_text(dir + "/err");
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
            for (const char *device : {"/dev/sdv  100.0%", "/dev/sdw  100.0%"})
                EXPECT_NE(err.find(device), std::string::npos) << err;
        }
    }
}

}  // namespace
