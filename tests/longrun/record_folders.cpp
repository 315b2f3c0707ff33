// SPDX-License-Identifier: GPL-2.0-or-later
#include "record_folders.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "metrics_support.h"

namespace longrun {

namespace fs = std::filesystem;

// Gives each test its own report and metrics folders, points the program at both, and rereads the
// files on every call, so a test can poll them while the program still runs.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    // A file that cannot be opened ends as empty text, not an error.
    text << in.rdbuf();
    return text.str();
}

nlohmann::json only_report(const std::string &dir)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name[0] != '.' && name.ends_with(".json"))
            found.push_back(entry.path());
    }
    // Two reports give null just as none does.
    if (found.size() != 1)
        return nlohmann::json();
    // With exceptions off, bad JSON gives a discarded value, for which is_object() is false, so a
    // polling caller simply tries again.
    return nlohmann::json::parse(read_file(found[0]), nullptr, false);
}

void RecordFolders::SetUp()
{
    FaultTest::SetUp();
    // A skip in the base SetUp returns only from there, so it is checked again here.
    if (IsSkipped())
        return;
    report_dir_ = scratch_path("reports");
    metrics_dir_ = scratch_path("metrics");
    fs::create_directory(report_dir_);
    fs::create_directory(metrics_dir_);
}

std::vector<std::string> RecordFolders::cli_argv(const rig::Sandbox &sandbox, std::vector<std::string> args) const
{
    // The program goes first and the folder options last: "--read /dev/sdv" becomes "<cli> --read
    // /dev/sdv --no-smart --report ...".
    args.insert(args.begin(), fault::cli_path());
    for (const char *more : {"--no-smart", "--report", report_dir_.c_str(), "--metrics", metrics_dir_.c_str()})
        args.push_back(more);
    return sandbox.command(args);
}

std::optional<std::string> RecordFolders::metric(const std::string &name, const std::string &device) const
{
    return sample_value(read_file(metrics_dir_ + "/vardo.prom"), name, {{"device", device}});
}

}  // namespace longrun
