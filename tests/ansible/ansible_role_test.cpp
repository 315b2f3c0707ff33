// SPDX-License-Identifier: GPL-2.0-or-later
// The Ansible role end to end: the project's playbook run by a real
// ansible-playbook against localhost (local connection) over a clean and a
// faulty loop disk. vardo-cli is started through the rig's sandbox, by a
// wrapper that notes every start, so the role's programs see only the test
// disks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "rig.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBlocks = 32;
constexpr uint64_t kBadBlock = 9;

// What `vardo-cli --list --json` says of a host with the two test disks, a
// mounted system disk and a loop device.
const char *const kDiskList = R"([
  {"name": "sda", "path": "/dev/sda", "size_bytes": 500107862016, "model": "SYSTEM DISK",
   "serial": "S0", "logical_sector_bytes": 512, "physical_sector_bytes": 4096,
   "rotational": false, "read_only": false, "removable": false, "virtual": false,
   "in_use": "mounted on /"},
  {"name": "loop0", "path": "/dev/loop0", "size_bytes": 1048576, "model": null,
   "serial": null, "logical_sector_bytes": 512, "physical_sector_bytes": 512,
   "rotational": false, "read_only": false, "removable": false, "virtual": true,
   "in_use": false},
  {"name": "sdv", "path": "/dev/sdv", "size_bytes": 2097152, "model": "RIG CLEAN DISK",
   "serial": null, "logical_sector_bytes": 512, "physical_sector_bytes": 512,
   "rotational": true, "read_only": false, "removable": false, "virtual": false,
   "in_use": false},
  {"name": "sdw", "path": "/dev/sdw", "size_bytes": 2097152, "model": "RIG FAULTY DISK",
   "serial": null, "logical_sector_bytes": 512, "physical_sector_bytes": 512,
   "rotational": true, "read_only": false, "removable": false, "virtual": false,
   "in_use": false}
]
)";

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A JSON string (the paths here are plain ASCII).
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string json_list(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + quoted(items[i]);
    return out + "]";
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (fs::is_directory(dir))
        for (const auto &entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string kernel_name(const std::string &device) { return fs::path(device).filename(); }

// The recap line's counters of the host, e.g. {"ok", 12}, {"failed", 1}.
std::map<std::string, int> recap_of(const std::string &out)
{
    std::map<std::string, int> counts;
    const std::regex line(R"(localhost\s+:((\s+\w+=\d+)+))");
    std::smatch m;
    if (!std::regex_search(out, m, line))
        return counts;
    const std::string fields = m[1];
    const std::regex field(R"((\w+)=(\d+))");
    for (auto it = std::sregex_iterator(fields.begin(), fields.end(), field);
         it != std::sregex_iterator(); ++it)
        counts[(*it)[1]] = std::stoi((*it)[2]);
    return counts;
}

class RoleRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        RIG_REQUIRE(true);
        if (access("/usr/bin/ansible-playbook", X_OK) != 0)
            GTEST_SKIP() << "ansible-playbook is not installed (Debian package ansible-core)";
        clean_ = std::make_unique<rig::TestDisk>(kBlocks * rig::kBlock);
        clean_->fill_pattern(3);
        faulty_ = std::make_unique<rig::FaultyDisk>(
            kBlocks * rig::kBlock, std::vector<rig::BlockRange>{{kBadBlock, kBadBlock}},
            std::vector<rig::SlowRange>{});
        sandbox_ = std::make_unique<rig::Sandbox>();
        sandbox_->add_disk("sdv", clean_->device(), clean_->size(), "RIG CLEAN DISK");
        sandbox_->add_disk("sdw", faulty_->device(), faulty_->size(), "RIG FAULTY DISK");

        std::string dir = "/tmp/vardo-rig-ansible-" + std::to_string(getpid()) + "-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
        fs::create_directories(dir_ + "/ansible-home");
        write_file(dir_ + "/inventory", "localhost ansible_connection=local\n");
        write_file(dir_ + "/ansible.cfg", "");
        // The wrapper notes each start of vardo-cli, answers the disk list
        // from a file (the sandbox has no sysfs that a disk list could be
        // made of), and becomes vardo-cli for anything else.
        write_file(dir_ + "/disk-list.json", kDiskList);
        write_file(dir_ + "/vardo-wrapper",
                   "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + starts_path() +
                       "\ncase \" $* \" in *' --list --json ') exec cat " + dir_ +
                       "/disk-list.json;; esac\nexec \"$@\"\n",
                   0755);
    }

    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    std::string starts_path() const { return dir_ + "/vardo-starts"; }
    std::string host_reports() const { return dir_ + "/host/reports"; }
    std::string host_metrics() const { return dir_ + "/host/metrics"; }
    std::string fetched() const { return dir_ + "/reports/localhost"; }

    // The role's variables as extra vars, given on top of `extra` (JSON members).
    rig::Result play(const std::string &extra, bool check_mode = false)
    {
        std::vector<std::string> command = {dir_ + "/vardo-wrapper"};
        for (const std::string &arg : sandbox_->command({VARDO_CLI_PATH}))
            command.push_back(arg);
        std::string vars = "{\n  \"vardo_command\": " + json_list(command) + ",\n" +
                           "  \"vardo_report_dir\": " + quoted(host_reports()) + ",\n" +
                           "  \"vardo_metrics_dir\": " + quoted(host_metrics()) + ",\n" +
                           "  \"vardo_fetch_dir\": " + quoted(dir_ + "/reports") + ",\n" +
                           "  \"vardo_smart\": false,\n  \"vardo_poll_seconds\": 1,\n" +
                           "  \"ansible_become\": false,\n" +
                           "  \"ansible_python_interpreter\": \"/usr/bin/python3\"";
        if (!extra.empty())
            vars += ",\n" + extra;
        vars += "\n}\n";
        write_file(dir_ + "/vars.json", vars);

        std::vector<std::string> argv = {"ansible-playbook", "-i", dir_ + "/inventory",
                                         VARDO_PLAYBOOK_PATH, "-e", "@" + dir_ + "/vars.json"};
        if (check_mode)
            argv.push_back("--check");
        return rig::run(argv, "", 240,
                        {"ANSIBLE_CONFIG=" + dir_ + "/ansible.cfg",
                         "ANSIBLE_HOME=" + dir_ + "/ansible-home",
                         "ANSIBLE_LOCAL_TEMP=" + dir_ + "/ansible-home/tmp",
                         "ANSIBLE_REMOTE_TEMP=" + dir_ + "/ansible-home/tmp",
                         "ANSIBLE_ASYNC_DIR=" + dir_ + "/ansible-home/async",
                         "ANSIBLE_NOCOLOR=1", "ANSIBLE_RETRY_FILES_ENABLED=0"});
    }

    std::unique_ptr<rig::TestDisk> clean_;
    std::unique_ptr<rig::FaultyDisk> faulty_;
    std::unique_ptr<rig::Sandbox> sandbox_;
    std::string dir_;
};

const std::string kBothDisks = "  \"vardo_disks\": [\"/dev/sdv\", \"/dev/sdw\"]";

TEST_F(RoleRun, FaultyDiskFailsTheHostAndReportsArriveOnTheController)
{
    const std::string clean_before = rig::checksum(clean_->device(), clean_->size());
    const rig::Result run = play(kBothDisks);
    const std::string out = run.out + run.err;
    EXPECT_NE(run.exit_status, 0) << out;
    EXPECT_EQ(recap_of(out)["failed"], 1) << out;
    EXPECT_NE(out.find("/dev/sdw (RIG FAULTY DISK) is failing: 1 block could not be read."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("/dev/sdv (RIG CLEAN DISK): read test healthy."), std::string::npos) << out;
    EXPECT_EQ(out.find("/dev/sdv (RIG CLEAN DISK) is failing"), std::string::npos) << out;

    // One vardo-cli for both disks, a read test.
    const std::string starts = read_file(starts_path());
    EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << starts;
    EXPECT_NE(starts.find("--read /dev/sdv /dev/sdw"), std::string::npos) << starts;
    EXPECT_EQ(starts.find("--write-zeros"), std::string::npos) << starts;
    EXPECT_EQ(rig::checksum(clean_->device(), clean_->size()), clean_before);

    // Every report of the host is on the controller, byte for byte.
    const std::vector<std::string> on_host = files_in(host_reports());
    std::vector<std::string> json_on_host;
    for (const std::string &name : on_host)
        if (name.ends_with(".json"))
            json_on_host.push_back(name);
    ASSERT_EQ(json_on_host.size(), 2u) << out;
    EXPECT_EQ(files_in(fetched()), json_on_host);
    // vardo-cli names a report after the kernel name of the device number.
    const std::regex name_form("(" + kernel_name(clean_->device()) + "|" +
                               kernel_name(faulty_->device()) + R"()-\d{8}T\d{6}Z-read\.json)");
    for (const std::string &name : json_on_host) {
        EXPECT_TRUE(std::regex_match(name, name_form)) << name;
        EXPECT_EQ(read_file(fetched() + "/" + name), read_file(host_reports() + "/" + name)) << name;
    }
    EXPECT_TRUE(fs::exists(host_metrics() + "/vardo.prom"));
}

TEST_F(RoleRun, WithoutDisksEveryFreeWholeDiskIsRead)
{
    const rig::Result run = play("");
    EXPECT_EQ(recap_of(run.out)["failed"], 1) << run.out;
    const std::string starts = read_file(starts_path());
    EXPECT_NE(starts.find("--list --json\n"), std::string::npos) << starts;
    EXPECT_NE(starts.find("--read /dev/sdv /dev/sdw --no-smart"), std::string::npos) << starts;
    EXPECT_EQ(starts.find("/dev/sda"), std::string::npos) << starts;
    EXPECT_EQ(starts.find("/dev/loop0"), std::string::npos) << starts;
}

TEST_F(RoleRun, CheckModeChangesNothingAndStartsNoTest)
{
    ASSERT_NE(play(kBothDisks).exit_status, 0);
    const std::string starts = read_file(starts_path());
    const std::vector<std::string> reports = files_in(host_reports());
    const std::vector<std::string> fetched_reports = files_in(fetched());
    const std::string metrics = read_file(host_metrics() + "/vardo.prom");

    const rig::Result check = play(kBothDisks, true);
    const std::string out = check.out + check.err;
    EXPECT_EQ(check.exit_status, 0) << out;
    EXPECT_EQ(recap_of(out)["changed"], 0) << out;
    EXPECT_EQ(recap_of(out)["failed"], 0) << out;
    EXPECT_EQ(read_file(starts_path()), starts) << "check mode started vardo-cli";
    EXPECT_EQ(files_in(host_reports()), reports);
    EXPECT_EQ(files_in(fetched()), fetched_reports);
    EXPECT_EQ(read_file(host_metrics() + "/vardo.prom"), metrics);
}

TEST_F(RoleRun, CheckModeOnAFreshHostCreatesNoFolder)
{
    const rig::Result check = play(kBothDisks, true);
    const std::string out = check.out + check.err;
    EXPECT_EQ(check.exit_status, 0) << out;
    EXPECT_FALSE(fs::exists(dir_ + "/host")) << out;
    EXPECT_FALSE(fs::exists(starts_path())) << read_file(starts_path());
}

// vardo not installed yet (as before the package of vardo_deb is): check
// mode says there is no list, a real run fails the host.
TEST_F(RoleRun, WithoutVardoCheckModeListsNothingAndARunFails)
{
    const std::string missing = "  \"vardo_command\": [\"" + dir_ + "/no-such-vardo-cli\"]";
    const rig::Result check = play(missing, true);
    EXPECT_EQ(check.exit_status, 0) << check.out;
    EXPECT_NE(check.out.find("No disk list in check mode"), std::string::npos) << check.out;
    const rig::Result run = play(missing);
    EXPECT_EQ(recap_of(run.out)["failed"], 1) << run.out;
    EXPECT_NE(run.out.find("TASK [vardo : List the host's disks]"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ + "/host")) << run.out;
}

TEST_F(RoleRun, WriteTestNeedsItsDisksNamedToDestroy)
{
    const std::string clean_before = rig::checksum(clean_->device(), clean_->size());
    const std::string faulty_before = rig::checksum(faulty_->backing_file(), faulty_->size());
    struct Case {
        const char *name;
        std::string vars;
    };
    const Case refused[] = {
        {"no_destroy_list", "  \"vardo_test\": \"write-zeros\",\n  \"vardo_disks\": [\"/dev/sdv\"]"},
        {"other_disk_named", "  \"vardo_test\": \"write-zeros\",\n  \"vardo_disks\": [\"/dev/sdv\"],\n"
                             "  \"vardo_destroy_disks\": [\"/dev/sdw\"]"},
        {"no_disks_means_none", "  \"vardo_test\": \"write-zeros\",\n"
                                "  \"vardo_destroy_disks\": [\"/dev/sdv\"]"},
        {"option_as_disk", "  \"vardo_disks\": [\"--help\"]"},
    };
    for (const Case &c : refused) {
        const rig::Result run = play(c.vars);
        EXPECT_NE(run.exit_status, 0) << c.name << "\n" << run.out;
        EXPECT_EQ(recap_of(run.out)["failed"], 1) << c.name << "\n" << run.out;
        EXPECT_FALSE(fs::exists(starts_path())) << c.name << ": " << read_file(starts_path());
    }
    EXPECT_EQ(rig::checksum(clean_->device(), clean_->size()), clean_before);
    EXPECT_EQ(rig::checksum(faulty_->backing_file(), faulty_->size()), faulty_before);

    // Named in both lists: written, and healthy.
    const rig::Result run = play("  \"vardo_test\": \"write-zeros\",\n  \"vardo_disks\": [\"/dev/sdv\"],\n"
                                 "  \"vardo_destroy_disks\": [\"/dev/sdv\"]");
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_TRUE(rig::all_zero(clean_->device(), clean_->size()));
    EXPECT_EQ(rig::checksum(faulty_->backing_file(), faulty_->size()), faulty_before);
    const std::vector<std::string> reports = files_in(fetched());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with(kernel_name(clean_->device()) + "-") &&
                reports[0].ends_with("-write-zeros.json"))
        << reports[0];
}

}  // namespace
