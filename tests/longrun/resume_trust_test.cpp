// SPDX-License-Identifier: GPL-2.0-or-later
// A kept report steers --resume (which blocks are skipped) and
// --rewrite-failing (which sectors are written): vardo-cli takes only its
// own sealed report of the very disk. Edited figures, another disk of the
// same size without serials (a report, a write test's report, a
// checkpoint), another model, another serial, a folder or file of another
// user: each is refused with its reason, and no byte of any disk
// changes. A sealed report of the disk resumes, and the summary says what
// came from it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fault_support.h"
#include "report_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using rig::kBlock;
using report_test::read_file;

constexpr uint64_t kBlocks = 512;
constexpr uid_t NOBODY = 65534;

class ResumeTrust : public fault::FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        if (IsSkipped())
            return;
        // Every block 20 ms, so that a run can be caught by its first checkpoint.
        sdv_ = std::make_unique<rig::FaultyDisk>(kBlocks * kBlock, std::vector<rig::BlockRange>{{5, 5}, {200, 200}, {300, 300}},
                                                 std::vector<rig::SlowRange>{{0, kBlocks - 1, 20}});
        sdv_->fill_pattern(21);
        sdw_ = std::make_unique<rig::TestDisk>(kBlocks * kBlock);
        sdw_->fill_pattern(22);
        sandbox_.add_disk("sdv", sdv_->device(), sdv_->size());
        sandbox_.add_disk("sdw", sdw_->device(), sdw_->size());
    }

    rig::Result cli(std::vector<std::string> args, const std::vector<std::string> &env = {})
    {
        args.insert(args.begin(), fault::cli_path());
        std::vector<std::string> all = program_env();
        all.insert(all.end(), env.begin(), env.end());
        return rig::run(sandbox_.command(args), "", 60, all);
    }
    // The one report a run leaves in a folder of its own.
    std::string kept_report(const std::string &name, std::vector<std::string> args, int status)
    {
        const std::string dir = scratch_path(name);
        fs::create_directory(dir);
        args.insert(args.end(), {"--no-smart", "--quiet", "--report", dir});
        const rig::Result r = cli(args);
        EXPECT_EQ(r.exit_status, status) << r.err;
        for (const auto &entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".json")
                return entry.path();
        ADD_FAILURE() << "no report in " << dir << "\n" << r.err;
        return "";
    }
    // The report's bytes again under `name` in a folder of its own.
    std::string copied(const std::string &report, const std::string &name, const std::string &text = "")
    {
        const std::string dir = scratch_path(name);
        fs::create_directory(dir);
        const std::string path = dir + "/report.json";
        std::ofstream(path, std::ios::binary) << (text.empty() ? read_file(report) : text);
        return path;
    }

    rig::Sandbox sandbox_;
    std::unique_ptr<rig::FaultyDisk> sdv_;
    std::unique_ptr<rig::TestDisk> sdw_;
};

// The stopped read's figures made to add up to all but one block done:
// the blocks never read counted as fast ones, its seal left as it was.
std::string edited_to_all_but_one(const std::string &text)
{
    ordered_json report = ordered_json::parse(text);
    const uint64_t done = report["blocks_done"];
    const uint64_t added = kBlocks - 1 - done;
    report["blocks_done"] = kBlocks - 1;
    for (auto &[label, count] : report["classes"].items())
        if (label != "error" && count.get<uint64_t>() != 0) {
            count = count.get<uint64_t>() + added;
            break;
        }
    auto &bucket = report["latency_histogram"]["buckets"][0];
    bucket[1] = bucket[1].get<uint64_t>() + added;
    report["runs"][0]["blocks"] = kBlocks - 1;
    report["state"] = "interrupted";
    report["stop_reason"] = nullptr;
    return report.dump() + "\n";
}

TEST_F(ResumeTrust, AReportThatIsNotVardosOwnOrNotThisDisksIsRefusedAndNothingIsWritten)
{
    // Each stops at block 5, its first failing one; the range's read finds
    // its failing sectors.
    const std::string stopped = kept_report("stopped", {"--read", "/dev/sdv", "--max-errors", "1"}, 2);
    const std::string write_stopped = kept_report(
        "write-stopped", {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv", "--max-errors", "1"}, 2);
    const std::string narrowed = kept_report("narrowed", {"--read", "/dev/sdv", "--range", "0-1023"}, 2);
    ASSERT_FALSE(stopped.empty() || write_stopped.empty() || narrowed.empty());
    EXPECT_EQ(json::parse(read_file(stopped)).at("device").value("device_number", json()),
              std::to_string((sdv_->major)()) + ":" + std::to_string((sdv_->minor)()));

    // A checkpoint of a read killed in its first seconds, its disk's serial
    // (from SMART) in it from the first one.
    report_test::SmartctlStandIn smartctl({{report_test::smartctl_fixture("ata-healthy.json"), 0}});
    const std::string live_dir = scratch_path("live");
    fs::create_directory(live_dir);
    std::vector<std::string> argv = {fault::cli_path(), "--read", "/dev/sdv", "--quiet", "--report", live_dir};
    std::vector<std::string> env = program_env();
    env.push_back(smartctl.path_env());
    rig::Child run(sandbox_.command(argv), env);
    std::string checkpoint;
    ASSERT_TRUE(fault::wait_until(
        [&] {
            for (const auto &entry : fs::directory_iterator(live_dir))
                if (entry.path().extension() == ".json" && entry.path().filename().string()[0] != '.')
                    checkpoint = entry.path();
            return !checkpoint.empty();
        },
        10));
    run.signal(SIGKILL);
    ASSERT_TRUE(run.wait_exit(10, nullptr, nullptr));
    const json kept_checkpoint = json::parse(read_file(checkpoint));
    ASSERT_EQ(kept_checkpoint.at("state"), "running");
    EXPECT_EQ(kept_checkpoint.at("device").at("serial"), "9RK1XXXX");
    EXPECT_EQ(kept_checkpoint.at("device").at("model"), "RIG TEST DISK");

    const std::string edited = copied(stopped, "edited", edited_to_all_but_one(read_file(stopped)));
    const std::string others_folder = copied(stopped, "others-folder");
    const std::string others_file = copied(stopped, "others-file");
    const std::string others_rewrite = copied(narrowed, "others-rewrite");
    ASSERT_EQ(chown(fs::path(others_folder).parent_path().c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chown(fs::path(others_rewrite).parent_path().c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chown(others_file.c_str(), NOBODY, NOBODY), 0);

    fault::ContentGuard guard;
    guard.add("sdv", sdv_->backing_file(), sdv_->size());  // its bad blocks do not read
    guard.add("sdw", sdw_->device(), sdw_->size());
    const std::string foreign = "no serial or WWN is known of both, and its disk was " +
                                fs::path(sdv_->device()).filename().string() + " (";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"edited to all but one block done", {"--read", "--resume", edited}, edited + ": its seal does not match"},
        {"another disk of the same size", {"--read", "--resume", stopped, "/dev/sdw"}, foreign},
        {"another disk's write test",
         {"--write-zeros", "--resume", write_stopped, "/dev/sdw", "--destroy", "/dev/sdw"},
         foreign},
        {"another disk's checkpoint, checked only",
         {"--read", "--resume", checkpoint, "/dev/sdw", "--check-only"},
         "its disk has serial \"9RK1XXXX\", this one gives none"},
        {"another disk's checkpoint", {"--read", "--resume", checkpoint, "/dev/sdw"},
         "its disk has serial \"9RK1XXXX\", this one gives none"},
        {"another disk's sectors to rewrite", {"--rewrite-failing", narrowed, "--destroy", "/dev/sdw"},
         "/dev/sdw is not the disk of " + narrowed + ": " + foreign},
        {"a folder of another user", {"--read", "--resume", others_folder},
         "is owned by uid 65534, not by root: anyone else could have put it there"},
        {"a file of another user", {"--read", "--resume", others_file},
         "the file is owned by uid 65534, not by root: anyone else could have changed it"},
        {"sectors to rewrite from another user's folder",
         {"--rewrite-failing", others_rewrite, "--destroy", "/dev/sdv"},
         "is owned by uid 65534, not by root"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("--no-smart");
        if (args.front() != "--rewrite-failing")
            args.push_back("--quiet");
        const rig::Result r = cli(args);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "a summary means something ran";
    }

    // The disk's model changed and no serial tells it apart.
    const std::string model = sandbox_.dir() + "/sys-block/sdv/device/model";
    std::ofstream(model, std::ios::trunc) << "OTHER DISK\n";
    for (const auto &args : {std::vector<std::string>{"--read", "--resume", stopped},
                             std::vector<std::string>{"--rewrite-failing", narrowed, "--destroy", "/dev/sdv"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> all = args;
        all.push_back("--no-smart");
        const rig::Result r = cli(all);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("its disk is a \"RIG TEST DISK\", this one a \"OTHER DISK\""), std::string::npos) << r.err;
    }
    std::ofstream(model, std::ios::trunc) << "RIG TEST DISK\n";

    // Disks that give serials: another serial is another disk, whatever
    // else is alike.
    std::ofstream(sandbox_.dir() + "/sys-block/sdv/device/serial") << "SER-V\n";
    std::ofstream(sandbox_.dir() + "/sys-block/sdw/device/serial") << "SER-W\n";
    const std::string serial_stopped = kept_report("serial-stopped", {"--read", "/dev/sdv", "--max-errors", "1"}, 2);
    const std::string serial_narrowed = kept_report("serial-narrowed", {"--read", "/dev/sdv", "--range", "0-1023"}, 2);
    for (const auto &args : {std::vector<std::string>{"--read", "--resume", serial_stopped, "/dev/sdw", "--quiet"},
                             std::vector<std::string>{"--rewrite-failing", serial_narrowed, "--destroy", "/dev/sdw"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> all = args;
        all.push_back("--no-smart");
        const rig::Result r = cli(all);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("its disk has serial \"SER-V\", this one serial \"SER-W\""), std::string::npos) << r.err;
    }
    guard.check();
}

TEST_F(ResumeTrust, ItsOwnSealedReportResumesAndTheSummarySaysWhatCameFromIt)
{
    const std::string stopped = kept_report("stopped", {"--read", "/dev/sdv", "--max-errors", "1"}, 2);
    ASSERT_FALSE(stopped.empty());
    const json kept = json::parse(read_file(stopped));
    const uint64_t done = kept.at("blocks_done");
    ASSERT_LT(done, kBlocks);

    // A serial only the drive's SMART answer gives is asked of the drive
    // again before the report is taken, unless SMART is not to be read.
    report_test::SmartctlStandIn smartctl({{report_test::smartctl_fixture("ata-healthy.json"), 0}});
    const std::string smart_dir = scratch_path("smart");
    fs::create_directory(smart_dir);
    const rig::Result with_smart = cli({"--read", "/dev/sdv", "--max-errors", "1", "--quiet", "--report", smart_dir},
                                       {smartctl.path_env()});
    ASSERT_EQ(with_smart.exit_status, 2) << with_smart.err;
    std::string smart_report;
    for (const auto &entry : fs::directory_iterator(smart_dir))
        if (entry.path().extension() == ".json")
            smart_report = entry.path();
    ASSERT_EQ(json::parse(read_file(smart_report)).at("device").at("serial"), "9RK1XXXX");
    const rig::Result asked = cli({"--read", "--resume", smart_report, "--check-only"}, {smartctl.path_env()});
    EXPECT_EQ(asked.exit_status, 0) << asked.err;
    const rig::Result not_asked = cli({"--read", "--resume", smart_report, "--check-only", "--no-smart"});
    EXPECT_EQ(not_asked.exit_status, 1) << not_asked.err;
    EXPECT_NE(not_asked.err.find("its disk has serial \"9RK1XXXX\", this one gives none"), std::string::npos)
        << not_asked.err;

    // A key folder others can write to: the reports go unsealed, said so,
    // and steer nothing.
    ASSERT_EQ(chmod(sandbox_.seal_key_dir().c_str(), 0777), 0);
    const std::string unsealed_dir = scratch_path("unsealed");
    fs::create_directory(unsealed_dir);
    const rig::Result unsealed_run =
        cli({"--read", "/dev/sdv", "--max-errors", "1", "--no-smart", "--quiet", "--report", unsealed_dir});
    ASSERT_EQ(chmod(sandbox_.seal_key_dir().c_str(), 0700), 0);
    EXPECT_EQ(unsealed_run.exit_status, 2) << unsealed_run.err;
    EXPECT_NE(unsealed_run.err.find("the reports are not sealed (/var/lib/vardo: open to group or others (mode "
                                    "777)): --resume and --rewrite-failing will refuse them"),
              std::string::npos)
        << unsealed_run.err;
    for (const auto &entry : fs::directory_iterator(unsealed_dir))
        if (entry.path().extension() == ".json") {
            EXPECT_EQ(read_file(entry.path()).find("\"seal\""), std::string::npos);
            const rig::Result refused = cli({"--read", "--resume", entry.path(), "--no-smart", "--quiet"});
            EXPECT_EQ(refused.exit_status, 1);
            EXPECT_NE(refused.err.find("it carries no seal"), std::string::npos) << refused.err;
        }

    // The user's word for a disk that moved: checked, not tested.
    const rig::Result vouched = cli({"--read", "--resume", stopped, "/dev/sdw", "--same-disk", "--check-only",
                                     "--no-smart"});
    EXPECT_EQ(vouched.exit_status, 0) << vouched.err;

    const std::string resumed_dir = scratch_path("resumed");
    fs::create_directory(resumed_dir);
    const rig::Result resumed = cli({"--read", "--resume", stopped, "--no-smart", "--quiet", "--report", resumed_dir});
    ASSERT_EQ(resumed.exit_status, 2) << resumed.err;
    const std::string started = kept.at("runs").at(0).at("started");  // "2027-01-04T09:51:02Z"
    const std::string minute = started.substr(0, 10) + " " + started.substr(11, 5) + " UTC";
    EXPECT_NE(resumed.out.find("  Resumed:  " + std::to_string(done) + " blocks from " + stopped + " (run of " +
                               minute + "), " + std::to_string(kBlocks - done) + " tested now\n"),
              std::string::npos)
        << resumed.out;
    // Its report is sealed in turn: it can be resumed from as well.
    std::string whole;
    for (const auto &entry : fs::directory_iterator(resumed_dir))
        if (entry.path().extension() == ".json")
            whole = entry.path();
    ASSERT_FALSE(whole.empty());
    EXPECT_NE(read_file(whole).find(",\"seal\":\"hmac-sha256:"), std::string::npos);
    const rig::Result again = cli({"--read", "--resume", whole, "--no-smart", "--quiet"});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.err.find("every block of its range is done; nothing to resume"), std::string::npos) << again.err;
}

}  // namespace
