// SPDX-License-Identifier: GPL-2.0-or-later
#include "report_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "rig.h"
#include "writers/report_seal.h"

namespace report_test {

namespace {

std::string read_fixture(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Closed before the check, so that a write that fails only at the flush is seen too. The chmod
// sets the mode regardless of the umask; the scripts need their 0755 to be run.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out || chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::unique_ptr<DiskRecord> recorded_test(uint64_t end_bytes, const std::map<uint64_t, int> &bad,
                                          const std::map<uint64_t, uint64_t> &slow, const std::string &test)
{
    auto owner = std::make_unique<DiskRecord>();
    DiskRecord &rec = *owner;
    rec.device.path = "/dev/sdv";
    rec.device.name = "sdv";
    rec.device.model = "RIG TEST DISK";
    rec.device.capacity_bytes = end_bytes;
    rec.test = test;
    rec.end_bytes = end_bytes;
    // Rounded up: with blocks of 65536, 100000 bytes give (100000 + 65535) / 65536 = 2 blocks, the
    // second one short.
    rec.blocks_total = (end_bytes + rec.block_bytes - 1) / rec.block_bytes;
    record_start(rec);
    for (uint64_t b = 0; b < rec.blocks_total; ++b) {
        auto e = bad.find(b);
        auto s = slow.find(b);
        // The maps are independent: a block in both is slow and failed. Entries at or beyond
        // blocks_total are never looked up.
        record_block(rec, b, s != slow.end() ? s->second : 200, e != bad.end() ? e->second : 0);
    }
    record_finish(rec, false);
    return owner;
}

std::string smartctl_fixture(const std::string &name)
{
    return read_fixture(std::string(VARDO_SMART_FIXTURES) + "/" + name);
}

std::string smartctl_fixture_with(const std::string &name, const std::map<std::string, uint64_t> &counters)
{
    // The ordered type keeps the members in the fixture's order when the text is written out
    // again.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(smartctl_fixture(name));
    for (const auto &[key, value] : counters) {
        if (key.rfind("ata_", 0) == 0) {
            // "ata_197" gives 197, the id looked for in the table.
            const int id = std::stoi(key.substr(4));
            bool found = false;
            for (auto &attr : doc["ata_smart_attributes"]["table"])
                if (attr["id"] == id) {
                    // The raw value stands in the output twice, as number and as text; both are
                    // changed so that they agree whichever is read.
                    attr["raw"]["value"] = value;
                    attr["raw"]["string"] = std::to_string(value);
                    found = true;
                }
            // Also reached when the fixture has no ATA table at all: the lookup then yields null,
            // and a loop over null does nothing.
            if (!found)
                throw std::runtime_error(name + " has no attribute " + key);
        } else if (key.rfind("nvme_", 0) == 0) {
            // "nvme_media_errors" sets media_errors; a member the log does not have yet is added.
            doc["nvme_smart_health_information_log"][key.substr(5)] = value;
        } else {
            throw std::runtime_error("no such counter " + key);
        }
    }
    return doc.dump(2);
}

SmartctlStandIn::SmartctlStandIn(std::vector<Answer> answers)
{
    // The rig's cleanup knows its temporaries by the pid in the name.
    std::string tmpl = "/tmp/vardo-rig-smartctl-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Numbered from 1, as the script's call counter is.
    for (size_t i = 0; i < answers.size(); ++i) {
        write_file(dir_ + "/answer-" + std::to_string(i + 1), answers[i].output);
        write_file(dir_ + "/status-" + std::to_string(i + 1), std::to_string(answers[i].exit_status));
    }
    // The call is counted and its arguments noted before anything can hang. exec keeps the shell's
    // pid, so the pid file names the sleep or yes itself. Without an answer of its own number a
    // call steps down to the nearest: with two answers, call 5 tries 5, 4 and 3 and prints answer
    // 2. The counter has no lock, so the numbering holds for calls made one after another.
    write_file(dir_ + "/smartctl",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "n=$(( $(cat \"$d/calls\" 2>/dev/null || echo 0) + 1 ))\n"
               "echo $n > \"$d/calls\"\n"
               "printf '%s\\n' \"$@\" > \"$d/args\"\n"
               "chrt -p $$ > \"$d/sched\" 2>&1\n"
               "if [ -e \"$d/hang\" ]; then echo $$ > \"$d/pid\"; exec sleep 60; fi\n"
               "if [ -e \"$d/flood\" ]; then echo $$ > \"$d/pid\"; exec yes; fi\n"
               "k=$n; while [ $k -gt 1 ] && [ ! -e \"$d/answer-$k\" ]; do k=$((k - 1)); done\n"
               "cat \"$d/answer-$k\"\n"
               "exit $(cat \"$d/status-$k\")\n",
               0755);
}

SmartctlStandIn::~SmartctlStandIn()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void ReportFolderTest::SetUp()
{
    RIG_REQUIRE(true);
    dir_ = "/tmp/vardo-rig-reports-" + std::to_string(getpid()) + "-XXXXXX";
    // The final name is written straight into dir_.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
}

void ReportFolderTest::TearDown()
{
    std::error_code ignored;
    // dir_ is still empty when SetUp was left before it chose a name.
    if (!dir_.empty())
        std::filesystem::remove_all(dir_, ignored);
}

// The folder itself stays, with its owner and mode. A removal that fails throws, so a test does
// not go on with old files.
void ReportFolderTest::empty_folder()
{
    for (const auto &entry : std::filesystem::directory_iterator(dir_))
        std::filesystem::remove_all(entry.path());
}

std::string unsealed(const std::string &text)
{
    std::string body = text;
    // The newlines come off first so that the closing brace is the last byte.
    while (!body.empty() && body.back() == '\n')
        body.pop_back();
    // The last match is cut off with all that follows and the brace put back: {"a":1,"seal":"ff"}
    // becomes {"a":1}. Text without a seal, or not ending in a brace, keeps its content.
    const size_t seal = body.rfind(",\"seal\":\"");
    if (seal != std::string::npos && body.back() == '}')
        body = body.substr(0, seal) + "}";
    // Several newlines at the end come back as one.
    return body + (text.size() != 0 && text.back() == '\n' ? "\n" : "");
}

std::string resealed(const std::string &text, const std::string &key_dir)
{
    std::string error;
    // Opened without creating, so a wrong folder throws instead of sealing with a new key.
    const std::optional<SealKey> key = SealKey::open(key_dir, false, &error);
    if (!key)
        throw std::runtime_error("no key to seal with: " + error);
    std::string body = unsealed(text);
    const bool newline = !body.empty() && body.back() == '\n';
    if (newline)
        body.pop_back();
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    // The last byte, the closing brace, is left out, because the seal has to go in as a member
    // before it.
    const bool written = out != nullptr && seal_write_object(out, *key, [&](FILE *members) {
        return std::fwrite(body.data(), 1, body.size() - 1, members) == body.size() - 1;
    });
    // The stream's buffer and size are only sure to be current after a flush or close, so this
    // comes before they are read.
    if (out != nullptr)
        std::fclose(out);
    std::string sealed(buf != nullptr ? buf : "", size);
    // open_memstream leaves the buffer to its caller; it is freed before the throw below so that a
    // failure does not leak it.
    std::free(buf);
    if (!written)
        throw std::runtime_error("the report could not be sealed");
    return sealed + (newline ? "\n" : "");
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

SelfTestStandIn::SelfTestStandIn(const std::string &start, int start_status, std::vector<std::string> polls,
                                 const std::string &snapshot)
{
    std::string tmpl = "/tmp/vardo-rig-smartctl-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    write_file(dir_ + "/start", start);
    write_file(dir_ + "/start-status", std::to_string(start_status));
    for (size_t i = 0; i < polls.size(); ++i)
        write_file(dir_ + "/poll-" + std::to_string(i + 1), polls[i]);
    write_file(dir_ + "/poll-aborted", smartctl_fixture("selftest-ata-aborted.json"));
    write_file(dir_ + "/snapshot", snapshot);
    // The spaces around the arguments make the patterns match whole words. Only a selftest query
    // gets past the case. Polls are counted per device: with two polls, the third query for sdv
    // gets poll 2 again while the first for sdw gets poll 1. The mark left by -X is not cleared by
    // a later -t, so that device answers as aborted from then on.
    write_file(dir_ + "/smartctl",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "echo \"$*\" >> \"$d/calls\"\n"
               "for last; do :; done\n"
               "dev=$(basename \"$last\")\n"
               "case \" $* \" in\n"
               "*' -t '*) cat \"$d/start\"; exit $(cat \"$d/start-status\") ;;\n"
               "*' -X '*) : > \"$d/aborted-$dev\"; echo '{}'; exit 0 ;;\n"
               "*' selftest '*) ;;\n"
               "*) cat \"$d/snapshot\"; exit 0 ;;\n"
               "esac\n"
               "if [ -e \"$d/aborted-$dev\" ]; then cat \"$d/poll-aborted\"; exit 0; fi\n"
               "n=$(( $(cat \"$d/polls-$dev\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/polls-$dev\"\n"
               "k=$n; while [ $k -gt 1 ] && [ ! -e \"$d/poll-$k\" ]; do k=$((k - 1)); done\n"
               "cat \"$d/poll-$k\"\n",
               0755);
}

SelfTestStandIn::~SelfTestStandIn()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// One string a call, arguments joined by spaces, over all devices; empty before the first call.
std::vector<std::string> SelfTestStandIn::calls() const
{
    std::ifstream in(dir_ + "/calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string SelfTestStandIn::path_env() const
{
    // The old PATH has to follow, since the script itself needs cat, dirname and basename.
    const char *path = getenv("PATH");
    return "PATH=" + dir_ + ":" + (path ? path : "/usr/bin:/bin");
}

// An empty marker file that the script looks for on each call, so a call already past that point
// is not affected. With flood() set as well, this one wins.
void SmartctlStandIn::hang() { write_file(dir_ + "/hang", ""); }

void SmartctlStandIn::flood() { write_file(dir_ + "/flood", ""); }

// 0 before the first call, when there is no file yet. A call that hangs is counted too.
int SmartctlStandIn::calls() const
{
    std::ifstream in(dir_ + "/calls");
    int n = 0;
    in >> n;
    return n;
}

// The script overwrites the file on each call and writes an argument a line; a call without
// arguments reads as one empty string.
std::vector<std::string> SmartctlStandIn::last_args() const
{
    std::vector<std::string> args;
    std::ifstream in(dir_ + "/args");
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    return args;
}

// The script asks about its own shell, which inherits its policy from whoever started it. Errors
// from chrt land in the same text.
std::string SmartctlStandIn::last_scheduling() const
{
    std::ifstream in(dir_ + "/sched");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string SmartctlStandIn::path_env() const
{
    const char *path = getenv("PATH");
    return "PATH=" + dir_ + ":" + (path ? path : "/usr/bin:/bin");
}

// The destructor puts back what was found here, so nested objects must end in reverse order. A
// PATH that was unset is left at the fallback value afterwards.
PathPrepended::PathPrepended(const std::string &dir)
{
    const char *path = getenv("PATH");
    old_ = path ? path : "/usr/bin:/bin";
    setenv("PATH", (dir + ":" + old_).c_str(), 1);
}

PathPrepended::~PathPrepended() { setenv("PATH", old_.c_str(), 1); }

std::string schema_problems(const std::string &text)
{
    const rig::Result r = rig::run({"python3", VARDO_REPORT_VALIDATOR, VARDO_REPORT_SCHEMA}, text, 60);
    if (r.exit_status == 0)
        return "";
    // The status comes first, so the result is not empty even when the validator fails without a
    // word.
    return "validator status " + std::to_string(r.exit_status) + ": " + r.out + r.err;
}

}  // namespace report_test
