// SPDX-License-Identifier: GPL-2.0-or-later
// The Ansible role end to end: the project's playbook run by a real
// ansible-playbook against localhost (local connection) over a clean and a
// faulty loop disk. vardo-cli is started through the rig's sandbox, by a
// wrapper that notes every start, so the role's programs see only the test
// disks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <thread>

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
std::map<std::string, int> recap_of(const std::string &out, const std::string &host = "localhost")
{
    std::map<std::string, int> counts;
    const std::regex line("\n" + host + R"(\s+:((\s+\w+=\d+)+))");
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

std::vector<pid_t> test_pids(const std::string &pids_file, const std::string &disk = "");
bool our_vardo_cli(pid_t pid);

// An exclusive open of a block device, as a mount or a RAID holds it.
class UniqueHold {
public:
    explicit UniqueHold(const std::string &device) : fd_(open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC)) {}
    ~UniqueHold()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    UniqueHold(const UniqueHold &) = delete;
    UniqueHold &operator=(const UniqueHold &) = delete;

private:
    int fd_;
};

// The starts of vardo-cli that test (neither --version, --list nor
// --check-only), one per line.
std::vector<std::string> tests_started(const std::string &starts)
{
    std::vector<std::string> tests;
    std::istringstream in(starts);
    for (std::string line; std::getline(in, line);)
        if (line.find("--read") != std::string::npos || line.find("--write-zeros") != std::string::npos)
            if (line.find("--check-only") == std::string::npos)
                tests.push_back(line);
    return tests;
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
        write_file(dir_ + "/ansible.cfg", "");
        // The wrapper notes each start of vardo-cli, answers the disk list
        // from a file (the sandbox has no sysfs that a disk list could be
        // made of), and becomes vardo-cli for anything else.
        write_file(dir_ + "/disk-list.json", kDiskList);
        // Each start's pid goes to vardo-pids (vardo-cli keeps it: every
        // step execs the next).
        write_file(dir_ + "/vardo-wrapper",
                   "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + starts_path() +
                       "\nprintf '%s %s\\n' $$ \"$*\" >> " + dir_ + "/vardo-pids" +
                       "\ncase \" $* \" in *' --list --json ') exec cat " + dir_ +
                       "/disk-list.json;; esac\nexec \"$@\"\n",
                   0755);
        hosts_ = {{"localhost", ""}};
    }

    void TearDown() override
    {
        if (dir_.empty())
            return;
        stop_started_tests();
        // Ansible's own helpers may still be removing their temporaries in
        // there: a file gone meanwhile is no failure, and a second pass
        // takes what the first could not.
        std::error_code ignored;
        if (fs::remove_all(dir_, ignored) == static_cast<std::uintmax_t>(-1))
            fs::remove_all(dir_, ignored);
    }

    // A test that failed half way may leave a started run behind (vardo_mode
    // start): each vardo-cli of ours still running gets SIGTERM, and is
    // waited for, before its disks go.
    void stop_started_tests()
    {
        for (pid_t pid : test_pids(dir_ + "/vardo-pids"))
            if (our_vardo_cli(pid)) {
                kill(pid, SIGTERM);
                for (int i = 0; i < 200 && our_vardo_cli(pid); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
    }

    std::string starts_path() const { return dir_ + "/vardo-starts"; }
    // The localhost's folders; a host H of set_hosts() has its own under host-H/.
    std::string host_reports(const std::string &host = "localhost") const
    {
        return dir_ + (host == "localhost" ? "/host" : "/host-" + host) + "/reports";
    }
    std::string host_metrics() const { return dir_ + "/host/metrics"; }
    // Where the controller keeps the host's runs: one folder per run.
    std::string fetched_runs(const std::string &host = "localhost") const
    {
        return dir_ + "/reports/" + host;
    }
    // The files of the host's only run on the controller ("" when none).
    std::string fetched(const std::string &host = "localhost") const
    {
        const std::vector<std::string> runs = files_in(fetched_runs(host));
        return runs.size() == 1 ? fetched_runs(host) + "/" + runs[0] : "";
    }
    // The JSON reports of the host's run folders.
    std::vector<std::string> json_reports_on(const std::string &host = "localhost") const
    {
        std::vector<std::string> found;
        for (const std::string &run : files_in(host_reports(host)))
            for (const std::string &name : files_in(host_reports(host) + "/" + run))
                if (name.ends_with(".json") && !name.starts_with("batch-"))
                    found.push_back(run + "/" + name);
        return found;
    }

    // The inventory's hosts, each with its own JSON members (e.g. its
    // vardo_disks), all with the local connection; every host but
    // localhost gets its own report folder.
    void set_hosts(const std::vector<std::pair<std::string, std::string>> &hosts) { hosts_ = hosts; }

    // The role's variables as extra vars, given on top of `extra` (JSON members).
    rig::Result play(const std::string &extra, bool check_mode = false)
    {
        std::vector<std::string> command = {dir_ + "/vardo-wrapper"};
        for (const std::string &arg : sandbox_->command({VARDO_CLI_PATH}))
            command.push_back(arg);
        std::string inventory = "{\"all\": {\"hosts\": {";
        for (size_t i = 0; i < hosts_.size(); ++i) {
            const auto &[host, members] = hosts_[i];
            // A host's members may name a connection of their own.
            const bool own_connection = members.find("\"ansible_connection\"") != std::string::npos;
            inventory += std::string(i ? ",\n" : "\n") + quoted(host) + ": {" +
                         (own_connection ? "" : "\"ansible_connection\": \"local\", ") +
                         "\"vardo_report_dir\": " + quoted(host_reports(host)) +
                         (members.empty() ? "" : ", " + members) + "}";
        }
        // vardo_command as a group variable, so that a host's own may
        // stand in its place.
        inventory += "},\n\"vars\": {\"ansible_python_interpreter\": \"/usr/bin/python3\", \"vardo_command\": " +
                     json_list(command) + "}}}\n";
        write_file(dir_ + "/inventory.json", inventory);
        std::string vars = "{\n  \"vardo_metrics_dir\": " + quoted(host_metrics()) + ",\n" +
                           "  \"vardo_fetch_dir\": " + quoted(dir_ + "/reports") + ",\n" +
                           "  \"vardo_smart\": false,\n  \"vardo_poll_seconds\": 1,\n" +
                           "  \"ansible_become\": false";
        if (!extra.empty())
            vars += ",\n" + extra;
        vars += "\n}\n";
        write_file(dir_ + "/vars.json", vars);

        std::vector<std::string> argv = {"ansible-playbook", "-i", dir_ + "/inventory.json",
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
    std::vector<std::pair<std::string, std::string>> hosts_;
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
    EXPECT_EQ(tests_started(starts).size(), 1u) << starts;
    EXPECT_NE(starts.find("--read /dev/sdv /dev/sdw"), std::string::npos) << starts;
    EXPECT_EQ(starts.find("--write-zeros"), std::string::npos) << starts;
    EXPECT_EQ(rig::checksum(clean_->device(), clean_->size()), clean_before);

    // This run's reports are on the controller, byte for byte, with their
    // bad-block lists and pictures, in a folder of the run's own.
    const std::vector<std::string> json_on_host = json_reports_on();
    ASSERT_EQ(json_on_host.size(), 2u) << out;
    const std::string run_id = fs::path(json_on_host[0]).parent_path();
    EXPECT_EQ(fs::path(fetched()).filename(), run_id);
    std::vector<std::string> on_host;
    for (const std::string &name : files_in(host_reports() + "/" + run_id))
        if (!name.starts_with("run."))
            on_host.push_back(name);
    EXPECT_EQ(files_in(fetched()), on_host);
    EXPECT_EQ(on_host.size(), 8u) << "a JSON report, a bad-block list and a picture per disk, the batch's table";
    // vardo-cli names a report after the kernel name of the device number,
    // the batch's table after the run's start.
    const std::regex name_form("(" + kernel_name(clean_->device()) + "|" +
                               kernel_name(faulty_->device()) + R"()-\d{8}T\d{6}Z-read\.(json|badblocks|svg)|)" +
                               R"(batch-\d{8}T\d{6}Z(-read)?\.(json|csv))");
    for (const std::string &name : on_host) {
        EXPECT_TRUE(std::regex_match(name, name_form)) << name;
        EXPECT_EQ(read_file(fetched() + "/" + name), read_file(host_reports() + "/" + run_id + "/" + name)) << name;
    }
    EXPECT_TRUE(fs::exists(host_metrics() + "/vardo.prom"));
}

// A block held back past the disk's command timeout (1 s in its sysfs
// here) fails the host, however well every other block read.
TEST_F(RoleRun, ABlockThatDoesNotAnswerInTheDisksTimeFailsTheHost)
{
    auto held = std::make_unique<rig::FaultyDisk>(16 * rig::kBlock, std::vector<rig::BlockRange>{},
                                                  std::vector<rig::SlowRange>{{5, 5, 1500}});
    sandbox_->add_disk("sdx", held->device(), held->size(), "RIG HELD DISK");
    sandbox_->set_disk_file("sdx", "device/timeout", "1\n");
    const rig::Result run = play(R"(  "vardo_disks": ["/dev/sdx"])");
    const std::string out = run.out + run.err;
    EXPECT_NE(run.exit_status, 0) << out;
    EXPECT_EQ(recap_of(out)["failed"], 1) << out;
    EXPECT_NE(out.find("/dev/sdx (RIG HELD DISK) is failing: 1 block took 500 ms or more. A block did not answer "
                       "for 1.5 s at LBA 640: longer than the kernel's command timeout for the disk (1 s)."),
              std::string::npos)
        << out;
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
    // vardo-cli's own checks, and no test.
    const std::string check_starts = read_file(starts_path()).substr(starts.size());
    EXPECT_EQ(tests_started(check_starts), std::vector<std::string>{}) << check_starts;
    EXPECT_NE(check_starts.find("--check-only --read /dev/sdv /dev/sdw"), std::string::npos) << check_starts;
    EXPECT_NE(out.find("/dev/sdv: would be read: 32 blocks of 64 KiB"), std::string::npos) << out;
    // The whole command the run would start, its outputs included.
    EXPECT_TRUE(std::regex_search(out, std::regex("Would run on localhost: \\S+ .* --read /dev/sdv /dev/sdw --no-smart "
                                                  "--report " + host_reports() + "/\\S+ --metrics " + host_metrics() +
                                                  " --quiet")))
        << out;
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
    EXPECT_EQ(tests_started(read_file(starts_path())), std::vector<std::string>{});
}

// A missing vardo-cli fails the host with the cause, in check mode too,
// unless the package of vardo_deb would install it first.
TEST_F(RoleRun, WithoutVardoTheHostFailsNamingTheMissingProgram)
{
    const std::string missing = "  \"vardo_command\": [\"" + dir_ + "/no-such-vardo-cli\"]";
    for (const bool check_mode : {true, false}) {
        SCOPED_TRACE(check_mode ? "check mode" : "run");
        const rig::Result run = play(kBothDisks + ",\n" + missing, check_mode);
        EXPECT_EQ(recap_of(run.out)["failed"], 1) << run.out;
        EXPECT_NE(run.out.find("vardo-cli cannot be started on localhost (" + dir_ +
                               "/no-such-vardo-cli): [Errno 2] No such file or directory"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("status 2"), std::string::npos) << "vardo's status for failing: " << run.out;
    }
    EXPECT_FALSE(fs::exists(host_reports() + "/last-run-localhost"));

    write_file(dir_ + "/vardo_1.1.0_amd64.deb", "not looked into in check mode");
    const rig::Result check = play(kBothDisks + ",\n" + missing + ",\n  \"vardo_deb\": " +
                                       quoted(dir_ + "/vardo_1.1.0_amd64.deb"),
                                   true);
    EXPECT_EQ(check.exit_status, 0) << check.out;
    EXPECT_NE(check.out.find("vardo-cli's checks of the disks are left out in check mode"), std::string::npos)
        << check.out;
}

// vardo-launch is put in the report folder and run as root from it: a
// folder another user owns, or a link standing in for one, fails the host
// before anything is put there or started.
TEST_F(RoleRun, AReportFolderAnotherUserCouldChangeFailsTheHostAndNothingRuns)
{
    struct Case {
        const char *name;
        void (*make)(const std::string &folder, const std::string &elsewhere);
    };
    const Case cases[] = {
        {"owned by another user",
         [](const std::string &folder, const std::string &) {
             fs::create_directories(folder);
             ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
         }},
        {"a link to a folder",
         [](const std::string &folder, const std::string &elsewhere) {
             fs::create_directories(elsewhere);
             fs::create_directories(fs::path(folder).parent_path());
             fs::create_directory_symlink(elsewhere, folder);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = host_reports();
        const std::string elsewhere = dir_ + "/elsewhere";
        fs::remove_all(folder);
        fs::remove_all(elsewhere);
        c.make(folder, elsewhere);
        const rig::Result run = play(kBothDisks);
        EXPECT_EQ(recap_of(run.out)["failed"], 1) << run.out;
        EXPECT_FALSE(fs::exists(folder + "/vardo-launch")) << run.out;
        EXPECT_FALSE(fs::exists(elsewhere + "/vardo-launch")) << run.out;
        EXPECT_EQ(tests_started(read_file(starts_path())), std::vector<std::string>{});
    }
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
    std::vector<std::string> reports;
    for (const std::string &name : files_in(fetched()))
        if (name.ends_with(".json"))
            reports.push_back(name);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with(kernel_name(clean_->device()) + "-") &&
                reports[0].ends_with("-write-zeros.json"))
        << reports[0];
}

// ---------------------------------------------------------------- several hosts

// A slow disk (by default 64 blocks of 60 ms, about 4 s to read), added to
// the sandbox as sdx.
std::unique_ptr<rig::FaultyDisk> add_slow_disk(rig::Sandbox &sandbox, unsigned delay_ms = 60,
                                               uint64_t blocks = 64)
{
    auto disk = std::make_unique<rig::FaultyDisk>(blocks * rig::kBlock, std::vector<rig::BlockRange>{},
                                                  std::vector<rig::SlowRange>{{0, blocks - 1, delay_ms}});
    sandbox.add_disk("sdx", disk->device(), disk->size(), "RIG SLOW DISK");
    return disk;
}

nlohmann::json summary_of(const std::string &fetch_dir)
{
    return nlohmann::json::parse(read_file(fetch_dir + "/summary.json"), nullptr, false);
}

// (host, disk, verdict) of every row, in the file's order.
std::vector<std::tuple<std::string, std::string, std::string>> verdicts_of(const nlohmann::json &rows)
{
    std::vector<std::tuple<std::string, std::string, std::string>> found;
    if (!rows.is_array())
        return found;
    for (const auto &row : rows)
        found.emplace_back(row.value("host", "?"), row["disk"].is_string() ? row["disk"].get<std::string>() : "",
                           row.value("verdict", "?"));
    return found;
}

using Verdicts = std::vector<std::tuple<std::string, std::string, std::string>>;

// The pids of the vardo-cli tests the wrapper started (of those naming
// `disk`, when given), in start order.
std::vector<pid_t> test_pids(const std::string &pids_file, const std::string &disk)
{
    std::vector<pid_t> pids;
    std::istringstream in(read_file(pids_file));
    for (std::string line; std::getline(in, line);)
        if (!tests_started(line).empty() && line.find(" " + disk) != std::string::npos)
            pids.push_back(std::stoi(line));
    return pids;
}

// Whether pid is still a vardo-cli of ours: its command line names the
// program under test and its parent is vardo-launch.
bool our_vardo_cli(pid_t pid)
{
    const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(VARDO_CLI_PATH) == std::string::npos)
        return false;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    // vardo-launch starts it through timeout(1).
    const std::string parent_cmdline = read_file("/proc/" + std::to_string(parent) + "/cmdline");
    return state != "Z" && parent_cmdline.starts_with(std::string("timeout\0--foreground", 20));
}

// Three hosts: one with the clean disk, one with the faulty disk, one
// naming a disk that is not there; the summary has exactly their rows, the
// failure messages their causes. A later play of some of them (a retry)
// updates their rows and keeps the others': h1's new run is fetched beside
// its first with only its own reports; h3, now without vardo-cli, keeps its
// disk in its row.
TEST_F(RoleRun, SummaryKeepsTheLatestRowOfEveryHostAcrossPlays)
{
    set_hosts({{"h1", R"("vardo_disks": ["/dev/sdv"])"},
               {"h2", R"("vardo_disks": ["/dev/sdw"])"},
               {"h3", R"("vardo_disks": ["/dev/sdz"])"}});
    const rig::Result run = play("");
    const std::string out = run.out + run.err;
    EXPECT_EQ(recap_of(out, "h1")["failed"], 0) << out;
    EXPECT_EQ(recap_of(out, "h2")["failed"], 1) << out;
    EXPECT_EQ(recap_of(out, "h3")["failed"], 1) << out;
    const nlohmann::json rows = summary_of(dir_ + "/reports");
    EXPECT_EQ(verdicts_of(rows), (Verdicts{{"h1", "/dev/sdv", "healthy"},
                                           {"h2", "/dev/sdw", "failing"},
                                           {"h3", "/dev/sdz", "not_tested"}}))
        << rows.dump(1);
    ASSERT_TRUE(rows.is_array() && rows.size() == 3) << rows.dump(1);
    EXPECT_EQ(rows[0]["model"], "RIG CLEAN DISK");
    EXPECT_EQ(rows[1]["failing_blocks"], 1);
    EXPECT_EQ(rows[1]["test"], "read");
    EXPECT_GT(rows[0]["mb_per_s"].get<double>(), 0.0);
    for (int i : {0, 1}) {
        const std::string report = rows[i]["report"].get<std::string>();
        EXPECT_TRUE(report.starts_with(fetched(i == 0 ? "h1" : "h2") + "/")) << report;
        EXPECT_TRUE(fs::exists(report)) << report;
    }
    EXPECT_TRUE(rows[2]["report"].is_null());
    EXPECT_NE(rows[2]["reason"].get<std::string>().find("/dev/sdz: No such file or directory"), std::string::npos)
        << rows[2];
    // The failing disk's message: its reasons, first LBAs and fetched report.
    EXPECT_NE(out.find("/dev/sdw (RIG FAULTY DISK) is failing: 1 block could not be read. First failing LBAs: " +
                       std::to_string(kBadBlock * 128) + ". Report: " + rows[1]["report"].get<std::string>()),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("/dev/sdz was not tested: vardo-cli ended with status 1: vardo-cli: /dev/sdz: No such file "
                       "or directory"),
              std::string::npos)
        << out;
    const std::string csv = read_file(dir_ + "/reports/summary.csv");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
    EXPECT_TRUE(csv.starts_with("host,disk,serial,model,test,verdict,failing_blocks,mb_per_s,report,reason,run,time,"
                                "outcomes\n"
                                "\"h1\",\"/dev/sdv\",\"\",\"RIG CLEAN DISK\",\"read\",\"healthy\",\"0\","))
        << csv;

    // Every row names its run and when it was made.
    for (const auto &row : rows) {
        EXPECT_TRUE(std::regex_match(row.value("time", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << row;
        EXPECT_TRUE(row["run"].is_string()) << row;
    }
    EXPECT_EQ(rows[0]["run"], fs::path(fetched("h1")).filename().string());

    // A retry of h1 and h3, h3 now without vardo-cli: h1's row is its new
    // run's, h2's stays, h3's keeps its disk with the new reason.
    set_hosts({{"h1", R"("vardo_disks": ["/dev/sdv"])"},
               {"h3", R"("vardo_disks": ["/dev/sdz"], "vardo_command": ["/no/such/vardo-cli"])"}});
    const rig::Result again = play("");
    EXPECT_EQ(recap_of(again.out, "h1")["failed"], 0) << again.out;
    EXPECT_EQ(recap_of(again.out, "h3")["failed"], 1) << again.out;
    const nlohmann::json merged = summary_of(dir_ + "/reports");
    EXPECT_EQ(verdicts_of(merged), (Verdicts{{"h1", "/dev/sdv", "healthy"},
                                             {"h2", "/dev/sdw", "failing"},
                                             {"h3", "/dev/sdz", "not_tested"}}))
        << merged.dump(1);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_NE(merged[0]["run"], rows[0]["run"]) << "h1's row is of its new run";
    EXPECT_EQ(merged[1], rows[1]) << "h2's row is kept as it was";
    EXPECT_NE(merged[2]["reason"].get<std::string>().find("vardo-cli cannot be started on h3"), std::string::npos)
        << merged[2];
    const std::string merged_csv = read_file(dir_ + "/reports/summary.csv");
    EXPECT_EQ(std::count(merged_csv.begin(), merged_csv.end(), '\n'), 4) << merged_csv;
    const std::vector<std::string> runs = files_in(fetched_runs("h1"));
    ASSERT_EQ(runs.size(), 2u);
    for (const std::string &run_id : runs)
        EXPECT_EQ(files_in(fetched_runs("h1") + "/" + run_id).size(), 3u) << run_id;
}

// A test that ends early fails the host with its interrupted report:
// stopped by the role's own time limit (SIGTERM, not Ansible's SIGKILL).
TEST_F(RoleRun, ATestThatRunsOutOfTimeIsStoppedWithSigtermAndFailsTheHost)
{
    const auto slow = add_slow_disk(*sandbox_);
    const auto started = std::chrono::steady_clock::now();
    const rig::Result run = play(R"(  "vardo_disks": ["/dev/sdx"], "vardo_timeout_seconds": 1,
  "vardo_stop_grace_seconds": 60)");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string out = run.out + run.err;
    EXPECT_EQ(recap_of(out)["failed"], 1) << out;
    const std::regex message(R"(/dev/sdx \(RIG SLOW DISK\) is interrupted: Stopped after (\d+) of 64 blocks\.)"
                             R"(.* The test ran out of vardo_timeout_seconds \(1 s\)\. Report: (\S+\.json))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, message)) << out;
    EXPECT_LT(std::stoi(m[1]), 64);
    const nlohmann::json report = nlohmann::json::parse(read_file(m[2]), nullptr, false);
    EXPECT_EQ(report.value("verdict", ""), "interrupted") << m[2];
    EXPECT_LT(seconds, 60) << "vardo-cli waited out the grace time";
    for (pid_t pid : test_pids(dir_ + "/vardo-pids"))
        EXPECT_FALSE(our_vardo_cli(pid)) << "vardo-cli " << pid << " left running";
}

// Start returns while the disks are tested; the controller exits; collect
// waits for the end and fetches the reports. A second start on a host whose
// test runs is refused, and so is a second test of its disk from another
// host (vardo-cli's own reason); a SIGTERM to a started test fails its host
// at collect with the interrupted report.
TEST_F(RoleRun, StartThenCollectAfterTheControllerHasGone)
{
    // About 51 s a test (blocks under the 500 ms of a weak disk): longer
    // than the plays made while it runs, also on a loaded machine.
    const auto slow = add_slow_disk(*sandbox_, 400, 128);
    set_hosts({{"h1", R"("vardo_disks": ["/dev/sdx"])"}, {"h2", R"("vardo_disks": ["/dev/sdv"])"}});
    const rig::Result start = play(R"(  "vardo_mode": "start")");
    EXPECT_EQ(start.exit_status, 0) << start.out;
    EXPECT_NE(start.out.find("collect it with -e vardo_mode=collect"), std::string::npos) << start.out;
    // ansible-playbook has ended; the slow disk's test still runs.
    ASSERT_EQ(test_pids(dir_ + "/vardo-pids").size(), 2u) << read_file(dir_ + "/vardo-pids");
    std::vector<pid_t> pids = test_pids(dir_ + "/vardo-pids", "/dev/sdx");
    ASSERT_EQ(pids.size(), 1u) << read_file(dir_ + "/vardo-pids");
    const pid_t slow_pid = pids[0];
    EXPECT_TRUE(our_vardo_cli(slow_pid));
    EXPECT_NE(start.out.find("setsid"), std::string::npos) << "no systemd as init here: " << start.out;

    // Not twice at once: the same disk from another host, and the same host.
    set_hosts({{"h3", R"("vardo_disks": ["/dev/sdx"])"}});
    const rig::Result other = play("");
    EXPECT_EQ(recap_of(other.out, "h3")["failed"], 1) << other.out;
    EXPECT_NE(other.out.find("/dev/sdx was not tested: being tested by another vardo run (vardo-cli, pid " +
                             std::to_string(slow_pid) + ")"),
              std::string::npos)
        << other.out;
    EXPECT_EQ(files_in(fetched("h3")), std::vector<std::string>{}) << "only h3's own run counts";
    set_hosts({{"h1", R"("vardo_disks": ["/dev/sdx"])"}, {"h2", R"("vardo_disks": ["/dev/sdv"])"}});
    const rig::Result twice = play(R"(  "vardo_mode": "start")");
    EXPECT_EQ(recap_of(twice.out, "h1")["failed"], 1) << twice.out;
    EXPECT_NE(twice.out.find("still runs on h1"), std::string::npos) << twice.out;

    const rig::Result collect = play(R"(  "vardo_mode": "collect", "vardo_collect_wait_seconds": 120)");
    EXPECT_EQ(collect.exit_status, 0) << collect.out;
    // h3's refusal stays beside them: the latest row of each host and disk.
    EXPECT_EQ(verdicts_of(summary_of(dir_ + "/reports")),
              (Verdicts{{"h1", "/dev/sdx", "healthy"}, {"h2", "/dev/sdv", "healthy"}, {"h3", "/dev/sdx", "not_tested"}}));
    EXPECT_EQ(files_in(fetched("h1")).size(), 3u);
    EXPECT_FALSE(our_vardo_cli(slow_pid));

    // Started again and stopped by a SIGTERM of someone else's: collect
    // says "still runs" until it has ended, then fails h1 as interrupted.
    set_hosts({{"h1", R"("vardo_disks": ["/dev/sdx"])"}});
    ASSERT_EQ(play(R"(  "vardo_mode": "start")").exit_status, 0);
    const rig::Result early = play(R"(  "vardo_mode": "collect")");
    EXPECT_EQ(recap_of(early.out, "h1")["failed"], 1) << early.out;
    // A report may be there already: a checkpoint, which does not end the run.
    EXPECT_TRUE(std::regex_search(early.out, std::regex(R"(fatal: \[h1\].*/dev/sdx( \(RIG SLOW DISK\))?: )"
                                                        R"(the test still runs \(pid \d+\))")))
        << early.out;
    EXPECT_EQ(verdicts_of(summary_of(dir_ + "/reports")),
              (Verdicts{{"h1", "/dev/sdx", "running"}, {"h2", "/dev/sdv", "healthy"}, {"h3", "/dev/sdx", "not_tested"}}));
    pids = test_pids(dir_ + "/vardo-pids", "/dev/sdx");
    const pid_t second = pids.back();
    ASSERT_TRUE(our_vardo_cli(second));
    kill(second, SIGTERM);
    const rig::Result late = play(R"(  "vardo_mode": "collect", "vardo_collect_wait_seconds": 30)");
    EXPECT_EQ(recap_of(late.out, "h1")["failed"], 1) << late.out;
    EXPECT_NE(late.out.find("/dev/sdx (RIG SLOW DISK) is interrupted: Stopped after"), std::string::npos)
        << late.out;
    EXPECT_EQ(verdicts_of(summary_of(dir_ + "/reports")), (Verdicts{{"h1", "/dev/sdx", "interrupted"},
                                                                    {"h2", "/dev/sdv", "healthy"},
                                                                    {"h3", "/dev/sdx", "not_tested"}}));
}

// A TCP port of 127.0.0.1 that refuses every connection while it lives:
// bound by this test and never listened on, so no one else can take it.
class RefusingPort {
public:
    RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("no port of 127.0.0.1 to refuse connections on");
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { close(fd_); }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// The failure message names a failing disk's first five LBAs, then " ..."
// when it has more failing blocks, and a host that cannot be reached has a
// row of its own in the summary.
TEST_F(RoleRun, FirstFiveFailingLbasAndAnUnreachableHostsOwnRow)
{
    const auto faulty_with = [this](const char *name, std::vector<rig::BlockRange> bad) {
        auto disk = std::make_unique<rig::FaultyDisk>(kBlocks * rig::kBlock, std::move(bad),
                                                      std::vector<rig::SlowRange>{});
        sandbox_->add_disk(name, disk->device(), disk->size(), std::string("RIG ") + name);
        return disk;
    };
    const auto six = faulty_with("sdy", {{2, 2}, {4, 4}, {6, 6}, {8, 8}, {10, 10}, {12, 12}});
    const auto five = faulty_with("sdu", {{1, 1}, {3, 3}, {5, 5}, {7, 7}, {9, 9}});
    const RefusingPort refusing;
    set_hosts({{"h1", R"("vardo_disks": ["/dev/sdy", "/dev/sdu", "/dev/sdw"])"},
               {"h2", R"("ansible_connection": "ssh", "ansible_host": "127.0.0.1", "ansible_port": )" +
                          std::to_string(refusing.port()) +
                          R"(, "ansible_ssh_common_args": "-o BatchMode=yes -o ConnectTimeout=10")"}});
    const rig::Result run = play("");
    const std::string out = run.out + run.err;
    EXPECT_EQ(recap_of(out, "h1")["failed"], 1) << out;
    EXPECT_EQ(recap_of(out, "h2")["unreachable"], 1) << out;
    for (const std::string &line :
         {std::string("/dev/sdy (RIG sdy) is failing: 6 blocks could not be read. First failing LBAs: 256, 512, "
                      "768, 1024, 1280 .... Report: "),
          std::string("/dev/sdu (RIG sdu) is failing: 5 blocks could not be read. First failing LBAs: 128, 384, "
                      "640, 896, 1152. Report: "),
          "/dev/sdw (RIG FAULTY DISK) is failing: 1 block could not be read. First failing LBAs: " +
              std::to_string(kBadBlock * 128) + ". Report: "})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

    const nlohmann::json rows = summary_of(dir_ + "/reports");
    EXPECT_EQ(verdicts_of(rows), (Verdicts{{"h1", "/dev/sdy", "failing"},
                                           {"h1", "/dev/sdu", "failing"},
                                           {"h1", "/dev/sdw", "failing"},
                                           {"h2", "", "unreachable"}}))
        << rows.dump(1);
    const std::string csv = read_file(dir_ + "/reports/summary.csv");
    EXPECT_TRUE(std::regex_search(csv, std::regex("\n\"h2\",\"\",\"\",\"\",\"read\",\"unreachable\",\"\",\"\",\"\",\"no "
                                                 "result: the host could not be reached or its play ended "
                                                 "early\",\"\",\"[0-9TZ:-]+\",\"not_run\"\n")))
        << csv;
}

// Check mode runs vardo-cli's own checks: what the real run would refuse
// fails the host in check mode too, with vardo-cli's reason.
TEST_F(RoleRun, CheckModeFailsWhatTheRunWouldRefuse)
{
    const struct {
        const char *name;
        std::string vars;
        std::string message;
    } cases[] = {
        {"a write test of a disk in use",
         R"(  "vardo_test": "write-zeros", "vardo_disks": ["/dev/sdv"], "vardo_destroy_disks": ["/dev/sdv"])",
         "/dev/sdv: would not be tested: in use (mounted, swap, or held by RAID or device-mapper)"},
        {"a missing disk", R"(  "vardo_disks": ["/dev/sdz"])", "/dev/sdz: No such file or directory"},
    };
    // The clean disk held the way a mount holds it: an exclusive open.
    const UniqueHold hold(clean_->device());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const rig::Result check = play(c.vars, true);
        EXPECT_EQ(recap_of(check.out)["failed"], 1) << check.out;
        EXPECT_NE(check.out.find(c.message), std::string::npos) << check.out;
        EXPECT_EQ(tests_started(read_file(starts_path())), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(dir_ + "/host"));
}

}  // namespace

namespace {

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A variable of the wrong type fails the host before anything runs, with
// what is wrong and how to give it, in one "fatal" line: the string an INI
// inventory's [all:vars] makes of a list among them.
TEST_F(RoleRun, AVariableOfTheWrongTypeFailsTheHostOnceWithWhatIsWrong)
{
    const struct {
        const char *name;
        std::string host_vars;
        std::string message;
    } cases[] = {
        {"a command given as a string (INI)", R"("vardo_command": "vardo-cli")",
         "vardo_command must be a list of strings, not the string \\\"vardo-cli\\\" (an INI inventory's "
         "[all:vars] gives every value as a string"},
        {"no program", R"("vardo_command": [])", "vardo_command must name the program"},
        {"a number in the command", R"("vardo_command": ["vardo-cli", 3])",
         "vardo_command must be a list of strings; it holds [3]."},
        {"disks given as a string", R"("vardo_disks": "/dev/sdv")",
         "vardo_disks must be a list of strings, not the string \\\"/dev/sdv\\\""},
        {"a verdict misspelt", R"("vardo_disks": ["/dev/sdv"], "vardo_fail_verdicts": ["failng"])",
         "vardo_fail_verdicts must be verdicts among healthy, weak, failing, interrupted, not_tested, not "
         "[\\\"failng\\\"]."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_hosts({{"h1", c.host_vars}});
        const rig::Result run = play("");
        const std::string out = run.out + run.err;
        EXPECT_EQ(recap_of(out, "h1")["failed"], 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(count_of(out, "fatal:"), 1u) << out;
        EXPECT_EQ(out.find("Unexpected templating type error"), std::string::npos) << out;
        EXPECT_EQ(tests_started(read_file(starts_path())), std::vector<std::string>{});
    }
}

// One series of a textfile as node_exporter serves it: its name, its labels
// without the empty ones (Prometheus drops those), its value.
struct Series {
    std::string name;
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
};

std::vector<Series> series_in(const std::string &text)
{
    std::vector<Series> all;
    const std::regex line(R"(^([a-z_:]+)(\{(.*)\})? (\S+)$)");
    const std::regex label(R"re(([a-z_]+)="((?:[^"\\]|\\.)*)")re");
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (l.empty() || l[0] == '#' || !std::regex_match(l, m, line))
            continue;
        Series s{m[1], {}, std::stod(m[4])};
        const std::string labels = m[3];
        for (auto it = std::sregex_iterator(labels.begin(), labels.end(), label); it != std::sregex_iterator(); ++it)
            if (!(*it)[2].str().empty())
                s.labels.emplace_back((*it)[1], (*it)[2]);
        all.push_back(std::move(s));
    }
    return all;
}

const std::string *label_of(const Series &s, const std::string &name)
{
    for (const auto &[key, value] : s.labels)
        if (key == name)
            return &value;
    return nullptr;
}

// An alert expected of the rules at the end of the promtool test.
struct ExpectedAlert {
    std::string name;
    const Series *from;  // whose labels it carries
    std::string severity, summary, description;
};

// promtool test rules over the series (each held for 30 minutes, from host
// h1:9100; every timestamp moved alike, so that `epoch` is minute 1) and the
// alerts expected at minute 25: "" when they fire as expected, else what
// promtool said.
std::string promtool_over(const std::string &dir, const std::vector<Series> &series, double epoch,
                          const std::vector<ExpectedAlert> &alerts)
{
    std::ostringstream yaml;
    const auto labels_text = [](const Series &s) {
        std::string text = "instance=\"h1:9100\",job=\"node\"";
        for (const auto &[key, value] : s.labels)
            text += "," + key + "=\"" + value + "\"";
        return text;
    };
    const auto quoted_yaml = [](const std::string &text) {
        std::string out = "'";
        for (char c : text)
            out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    yaml << "rule_files:\n  - " << VARDO_ALERTS_PATH << "\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
         << "    input_series:\n";
    for (const Series &s : series) {
        const double value = s.name.ends_with("_timestamp_seconds") && s.value > 0 ? s.value - epoch + 60 : s.value;
        char number[64];
        std::snprintf(number, sizeof number, "%.17g", value);
        yaml << "      - series: " << quoted_yaml(s.name + "{" + labels_text(s) + "}") << "\n        values: '"
             << number << "x30'\n";
    }
    yaml << "    alert_rule_test:\n";
    std::vector<std::string> names;
    for (const ExpectedAlert &a : alerts)
        if (std::find(names.begin(), names.end(), a.name) == names.end())
            names.push_back(a.name);
    for (const std::string &name : names) {
        yaml << "      - eval_time: 25m\n        alertname: " << name << "\n        exp_alerts:\n";
        for (const ExpectedAlert &a : alerts) {
            if (a.name != name)
                continue;
            yaml << "          - exp_labels:\n              severity: " << a.severity
                 << "\n              instance: h1:9100\n              job: node\n";
            for (const auto &[key, value] : a.from->labels)
                yaml << "              " << key << ": " << quoted_yaml(value) << "\n";
            yaml << "            exp_annotations:\n              summary: " << quoted_yaml(a.summary)
                 << "\n              description: " << quoted_yaml(a.description) << "\n";
        }
    }
    write_file(dir + "/promtool-test.yml", yaml.str());
    const rig::Result run = rig::run({"promtool", "test", "rules", dir + "/promtool-test.yml"}, "", 60);
    return run.exit_status == 0 ? "" : run.out + run.err + "\n" + yaml.str();
}

// A run started with its own short limit and collected by a plain play
// (whose vardo_timeout_seconds is the default) quotes the run's limit.
TEST_F(RoleRun, CollectQuotesTheTimeLimitTheRunWasStartedWith)
{
    const auto slow = add_slow_disk(*sandbox_, 200);
    set_hosts({{"h1", R"("vardo_disks": ["/dev/sdx"])"}});
    const rig::Result start = play(R"(  "vardo_mode": "start", "vardo_timeout_seconds": 2)");
    ASSERT_EQ(start.exit_status, 0) << start.out;
    const rig::Result collect = play(R"(  "vardo_mode": "collect", "vardo_collect_wait_seconds": 60)");
    EXPECT_EQ(recap_of(collect.out, "h1")["failed"], 1) << collect.out;
    EXPECT_NE(collect.out.find("The test ran out of vardo_timeout_seconds (2 s)."), std::string::npos) << collect.out;
    EXPECT_EQ(collect.out.find("259200"), std::string::npos) << collect.out;
    const nlohmann::json rows = summary_of(dir_ + "/reports");
    ASSERT_EQ(rows.size(), 1u) << rows.dump(1);
    EXPECT_EQ(rows[0]["verdict"], "interrupted");
    EXPECT_EQ(rows[0]["outcomes"], nlohmann::json::array({"time_limit"})) << rows[0];
}

// The JSON reports in a host's run folder, by path.
std::vector<std::string> reports_in(const std::string &run_dir)
{
    std::vector<std::string> paths;
    for (const std::string &name : files_in(run_dir))
        if (name.ends_with(".json") && !name.starts_with("batch-"))
            paths.push_back(run_dir + "/" + name);
    return paths;
}

// kill -9 of a started test: collect names it killed, with the signal and
// the command that resumes it from its last checkpoint, and that command
// takes the test to its end.
TEST_F(RoleRun, SlowAKilledTestIsNamedKilledWithTheCommandThatResumesIt)
{
    const auto slow = add_slow_disk(*sandbox_, 250, 96);
    set_hosts({{"h1", R"("vardo_disks": ["/dev/sdx"])"}});
    ASSERT_EQ(play(R"(  "vardo_mode": "start")").exit_status, 0);
    // The role's note of the results it expects, for VardoTestResultMissing.
    const std::string expected = read_file(host_metrics() + "/vardo-role.prom");
    EXPECT_TRUE(std::regex_search(expected, std::regex(R"(\nvardo_role_run_disks\{run="[^"]+"\} 1\n)"))) << expected;
    EXPECT_TRUE(std::regex_search(expected, std::regex(R"(\nvardo_role_run_deadline_timestamp_seconds\{run="[^"]+"\} \d+\n)")))
        << expected;
    const std::vector<pid_t> pids = test_pids(dir_ + "/vardo-pids", "/dev/sdx");
    ASSERT_EQ(pids.size(), 1u);
    const std::vector<std::string> runs = files_in(host_reports("h1"));
    std::string run_dir;
    for (const std::string &run : runs)
        if (!run.starts_with("last-run") && run != "vardo-launch")
            run_dir = host_reports("h1") + "/" + run;
    ASSERT_FALSE(run_dir.empty());
    // Its first checkpoint, then kill -9 (of our vardo-cli, looked at right before).
    for (int i = 0; i < 300 && reports_in(run_dir).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(reports_in(run_dir).size(), 1u);
    ASSERT_TRUE(our_vardo_cli(pids[0]));
    kill(pids[0], SIGKILL);
    // What node_exporter serves once the deadline has passed and no
    // collect came: the role's note and vardo-cli's last checkpoint
    // series raise VardoTestResultMissing.
    if (access("/usr/bin/promtool", X_OK) == 0) {
        std::vector<Series> series = series_in(read_file(host_metrics() + "/vardo-role.prom"));
        const std::vector<Series> of_vardo = series_in(read_file(host_metrics() + "/vardo.prom"));
        series.insert(series.end(), of_vardo.begin(), of_vardo.end());
        const Series *note = nullptr;
        for (const Series &s : series)
            if (s.name == "vardo_role_run_deadline_timestamp_seconds")
                note = &s;
        ASSERT_TRUE(note != nullptr) << expected;
        const std::string run = *label_of(*note, "run");
        // Minute 1 is the deadline: the test's 3 days have passed.
        EXPECT_EQ(promtool_over(dir_, series, note->value,
                                {{"VardoTestResultMissing", note, "warning",
                                  "The vardo run " + run + " on h1:9100 brought no result",
                                  "The test " + run + " that the Ansible role started on h1:9100 should have ended by "
                                  "now, but not every disk of it has a result: vardo-cli did not start, was killed, or "
                                  "the host restarted. Collect it (vardo_mode=collect) to see why."}}),
                  "");
    }

    const rig::Result collect = play(R"(  "vardo_mode": "collect", "vardo_collect_wait_seconds": 30)");
    EXPECT_EQ(recap_of(collect.out, "h1")["failed"], 1) << collect.out;
    const std::string report = reports_in(run_dir)[0];
    const std::regex message(R"(/dev/sdx \(RIG SLOW DISK\) is interrupted: Ended after (\d+) of 96 blocks, as its )"
                             R"(last checkpoint says\..* vardo-cli was killed by signal 9 \(SIGKILL\), status 137\. )"
                             R"(Report: \S+ Resume on the host: (vardo-cli --read --resume (\S+) [^"]*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(collect.out, m, message)) << collect.out;
    EXPECT_EQ(m[3].str(), report);
    const nlohmann::json rows = summary_of(dir_ + "/reports");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["verdict"], "interrupted");
    EXPECT_EQ(rows[0]["outcomes"], nlohmann::json::array({"killed"})) << rows[0];
    EXPECT_FALSE(fs::exists(host_metrics() + "/vardo-role.prom")) << "collected: no result is missing";

    // The command, with the program under test in vardo-cli's place, ends the test.
    std::istringstream words(m[2].str());
    std::vector<std::string> argv = {VARDO_CLI_PATH};
    for (std::string word; words >> word;)
        if (word != "vardo-cli")
            argv.push_back(word);
    const rig::Result resumed = rig::run(sandbox_->command(argv), "", 120);
    EXPECT_EQ(resumed.exit_status, 0) << resumed.out << resumed.err;
    bool finished = false;
    for (const std::string &path : reports_in(run_dir)) {
        const nlohmann::json kept = nlohmann::json::parse(read_file(path), nullptr, false);
        finished = finished || (kept.value("state", "") == "finished" && kept.value("blocks_done", 0) == 96);
    }
    EXPECT_TRUE(finished) << resumed.out;
}

// A disk whose block 3 answers only after 240 s, far past a short limit:
// the run ends within the limit and the grace (the play long before the
// disk answers), the report is the final
// interrupted one naming the block left in flight, and the host's message
// says that the time ran out, where the disk stopped answering and that the
// kernel keeps vardo-cli; a later start on the host is refused, naming it.
TEST_F(RoleRun, SlowAHungDiskUnderAShortLimitEndsThePlayWithinTheLimitAndTheGrace)
{
    auto hung = std::make_unique<rig::FaultyDisk>(64 * rig::kBlock, std::vector<rig::BlockRange>{},
                                                  std::vector<rig::SlowRange>{{3, 3, 240000}});
    sandbox_->add_disk("sdx", hung->device(), hung->size(), "RIG HUNG DISK");
    set_hosts({{"h1", R"("vardo_disks": ["/dev/sdx"])"}});
    constexpr int kLimit = 5, kGrace = 20;
    const std::string limits = "  \"vardo_timeout_seconds\": " + std::to_string(kLimit) +
                               ", \"vardo_stop_grace_seconds\": " + std::to_string(kGrace);
    const auto started = std::chrono::steady_clock::now();
    const rig::Result run = play(limits);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string out = run.out + run.err;
    EXPECT_EQ(recap_of(out, "h1")["failed"], 1) << out;
    // The launcher let go of the run within the limit and the grace (it
    // notes the start in run.limit, the held process in run.held); the
    // play, with Ansible's own seconds on a loaded machine, long before the
    // disk answers.
    std::string run_dir;
    for (const std::string &name : files_in(host_reports("h1")))
        if (fs::exists(host_reports("h1") + "/" + name + "/run.limit"))
            run_dir = host_reports("h1") + "/" + name;
    ASSERT_FALSE(run_dir.empty());
    std::istringstream limit(read_file(run_dir + "/run.limit"));
    long long limit_s = 0, grace_s = 0, started_unix = 0;
    limit >> limit_s >> grace_s >> started_unix;
    EXPECT_EQ(limit_s, kLimit);
    EXPECT_EQ(grace_s, kGrace);
    struct stat held {};
    ASSERT_EQ(stat((run_dir + "/run.held").c_str(), &held), 0) << "the kernel keeps vardo-cli: " << out;
    // It looks once a second, on whole seconds of the clock; a vardo-cli
    // whose exit a sanitizer holds up is let go at timeout's SIGKILL, at
    // the grace's end.
    EXPECT_LE(held.st_mtime - started_unix, kLimit + kGrace + 3);
    EXPECT_FALSE(fs::exists(run_dir + "/run.status")) << "the disk has not answered yet";
    EXPECT_LT(seconds, 150) << out;
    const std::regex message(R"(/dev/sdx \(RIG HUNG DISK\) is interrupted: Stopped after 3 of 64 blocks\. Block 3 )"
                             R"(\(LBA 384\) had not answered after \d+ s .*The disk stopped answering at LBA 384 for )"
                             R"([\d.]+ s\. The test ran out of vardo_timeout_seconds \(5 s\)\. The kernel keeps vardo-cli )"
                             R"(\(pid (\d+)\) until the disk answers.* Report: (\S+\.json))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, message)) << out;
    const nlohmann::json report = nlohmann::json::parse(read_file(m[2]), nullptr, false);
    EXPECT_EQ(report.value("state", ""), "interrupted") << m[2];
    ASSERT_TRUE(report["left_in_flight"].is_object()) << report.dump();
    EXPECT_EQ(report["left_in_flight"]["lba"], 384);
    const nlohmann::json rows = summary_of(dir_ + "/reports");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["outcomes"], nlohmann::json::array({"time_limit", "no_answer", "held"})) << rows[0];
    // The final series keep the wait, for an alert under any limit: the
    // file vardo-cli wrote raises it, and that the test was interrupted.
    const std::string metrics = read_file(host_metrics() + "/vardo.prom");
    EXPECT_TRUE(std::regex_search(metrics, std::regex(R"(\nvardo_test_longest_no_answer_lba\{[^}]*\} 384\n)"))) << metrics;
    if (access("/usr/bin/promtool", X_OK) == 0) {
        const std::vector<Series> series = series_in(metrics);
        const Series *interrupted = nullptr, *waited = nullptr;
        for (const Series &s : series) {
            const std::string *verdict = label_of(s, "verdict");
            if (s.name == "vardo_test_verdict" && verdict != nullptr && *verdict == "interrupted")
                interrupted = &s;
            if (s.name == "vardo_test_longest_no_answer_seconds")
                waited = &s;
        }
        ASSERT_TRUE(interrupted != nullptr && waited != nullptr) << metrics;
        const std::string device = *label_of(*waited, "device");
        char wait[32];
        std::snprintf(wait, sizeof wait, "%.4gs", waited->value);
        EXPECT_EQ(promtool_over(dir_, series, 0,
                                {{"VardoTestInterrupted", interrupted, "warning",
                                  "The read test of " + device + " on h1:9100 was interrupted",
                                  "The last read test of " + device + " (RIG HUNG DISK) was stopped before its end: the "
                                  "disk is not known to be sound until a test runs through (vardo-cli --resume goes on "
                                  "from its report)."},
                                 {"VardoDiskDidNotAnswer", waited, "critical",
                                  "Disk " + device + " of h1:9100 stopped answering",
                                  "During the read test of " + device + " (RIG HUNG DISK) a block waited " + wait +
                                      " for the disk's answer."}}),
                  "");
    }

    const rig::Result again = play("  \"vardo_mode\": \"start\"");
    EXPECT_EQ(recap_of(again.out, "h1")["failed"], 1) << again.out;
    EXPECT_NE(again.out.find("has ended, but the kernel keeps its vardo-cli (pid " + m[1].str() + ") until its disk "
                             "answers"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(tests_started(read_file(starts_path())).size(), 1u);
    // Another host's test of the disk: vardo-cli's own refusal says it too.
    set_hosts({{"h2", R"("vardo_disks": ["/dev/sdx"])"}});
    const rig::Result other = play("");
    EXPECT_EQ(recap_of(other.out, "h2")["failed"], 1) << other.out;
    EXPECT_NE(other.out.find("/dev/sdx was not tested: being tested by another vardo run (vardo-cli, pid " + m[1].str() +
                             "); that run has ended, but the kernel keeps its process until the disk answers"),
              std::string::npos)
        << other.out;
}

}  // namespace
