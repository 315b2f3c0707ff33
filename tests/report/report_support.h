// SPDX-License-Identifier: GPL-2.0-or-later
// What the report tests share: records made block by block as the worker
// makes them, a stand-in smartctl that answers call by call, and the check
// of a report against the documented schema.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/disk_record.h"

namespace report_test {

// A finished record of `test` over [0, end_bytes) in 64 KiB blocks (the last
// one short when end_bytes is not a multiple), every block 200 us, except
// the bad ones (block -> errno) and the slow ones (block -> us).
std::unique_ptr<DiskRecord> recorded_test(uint64_t end_bytes, const std::map<uint64_t, int> &bad,
                                          const std::map<uint64_t, uint64_t> &slow = {},
                                          const std::string &test = "read");

// A recorded smartctl output from tests/report/fixtures/smartctl.
std::string smartctl_fixture(const std::string &name);
// The fixture with some NVMe log or ATA attribute raw values changed:
// {"ata_197", 8} or {"nvme_media_errors", 3}.
std::string smartctl_fixture_with(const std::string &name, const std::map<std::string, uint64_t> &counters);

// A test with a report folder of its own, /tmp/vardo-rig-reports-PID-* (the
// rig's cleanup knows it by that name), removed after it; a test that needs
// the rig and cannot have it is skipped.
class ReportFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void empty_folder();  // every file and folder in it removed
    std::string dir_;
};

// The whole file, "" when it cannot be read.
std::string read_file(const std::string &path);

// A folder /tmp/vardo-rig-smartctl-PID-* with an executable `smartctl` that
// records its arguments and, on its Nth call, prints answer N (the last one
// again on later calls) and exits with its status; or sleeps when hang().
class SmartctlStandIn {
public:
    struct Answer {
        std::string output;
        int exit_status = 0;
    };
    explicit SmartctlStandIn(std::vector<Answer> answers);
    ~SmartctlStandIn();
    SmartctlStandIn(const SmartctlStandIn &) = delete;
    SmartctlStandIn &operator=(const SmartctlStandIn &) = delete;

    // From now on every call writes its pid to pid_path() and sleeps 60 s.
    void hang();
    // From now on every call writes its pid to pid_path() and prints lines
    // of "y" without end.
    void flood();
    const std::string &dir() const { return dir_; }
    std::string pid_path() const { return dir_ + "/pid"; }
    int calls() const;
    std::vector<std::string> last_args() const;
    // chrt -p of the last call: "pid N's current scheduling policy: SCHED_OTHER" ...
    std::string last_scheduling() const;
    std::string path_env() const;  // "PATH=dir:$PATH"

private:
    std::string dir_;
};

// A folder /tmp/vardo-rig-smartctl-PID-* with a stand-in `smartctl` for the
// drive's self-test that answers by command and keeps one state per device
// (its last argument): `-t` with the start answer; `-c -l selftest` with poll
// answer N on its Nth call for that device (the last one again later, an
// aborted test once `-X` was seen for it); `-X` by noting it; anything else
// (`-a`) with the snapshot. Every call's arguments are kept, a call a line.
class SelfTestStandIn {
public:
    SelfTestStandIn(const std::string &start, int start_status, std::vector<std::string> polls,
                    const std::string &snapshot = smartctl_fixture("ata-healthy.json"));
    ~SelfTestStandIn();
    SelfTestStandIn(const SelfTestStandIn &) = delete;
    SelfTestStandIn &operator=(const SelfTestStandIn &) = delete;

    const std::string &dir() const { return dir_; }
    std::vector<std::string> calls() const;
    std::string path_env() const;  // "PATH=dir:$PATH"

private:
    std::string dir_;
};

// Puts dir first on this process's PATH while it lives.
class PathPrepended {
public:
    explicit PathPrepended(const std::string &dir);
    ~PathPrepended();

private:
    std::string old_;
};

// "" when every JSON text (one object per line) in `text` validates against
// docs/report.schema.json, else the validator's messages.
std::string schema_problems(const std::string &text);

// A report's text sealed again with the key in key_dir (what root of the
// machine can do, and the tests' way to a report vardo did not write): a
// seal member at its end is dropped first, a newline kept. Throws when
// there is no key.
std::string resealed(const std::string &text, const std::string &key_dir);
// A report's text without its seal member.
std::string unsealed(const std::string &text);

}  // namespace report_test
