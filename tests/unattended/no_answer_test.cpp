// SPDX-License-Identifier: GPL-2.0-or-later
// A block that does not answer in the kernel's own time fails its disk:
// the rig's fault disk holds one block back past the command timeout that
// the sandbox's sysfs gives the disk (device/timeout), or past the
// --slow-fails cut-off; below the cut-off the block is only slow.
#include <nlohmann/json.hpp>

#include <optional>

#include "fault_support.h"

namespace {

using nlohmann::json;
using rig::kBlock;

constexpr uint64_t kBlocks = 16;
constexpr uint64_t kHeldBlock = 3;  // LBA 384

struct Case {
    const char *name;
    std::optional<std::string> device_timeout;  // the sysfs file's text; none: no such file
    std::vector<std::string> args;
    unsigned delay_ms;
    int exit_status;
    const char *verdict;
    const char *reason;  // the start of a reason the report gives; null: none about the cut-off
};

const Case kCases[] = {
    {"PastTheDisksCommandTimeout", "1\n", {}, 1500, 2, "failing",
     "A block did not answer for 1.5 s at LBA 384: longer than the kernel's command timeout for the disk (1 s)."},
    {"PastSlowFails", std::nullopt, {"--slow-fails", "1"}, 1200, 2, "failing",
     "A block did not answer for 1.2 s at LBA 384: longer than --slow-fails 1 s."},
    // --slow-fails is the cut-off when given, the disk's own timeout not.
    {"SlowFailsOverTheDisksTimeout", "1\n", {"--slow-fails", "2"}, 1200, 3, "weak", nullptr},
    // Without the file the kernel's default, 30 s, applies.
    {"UnderTheDefaultTimeout", std::nullopt, {}, 1200, 3, "weak", nullptr},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class NoAnswer : public fault::FaultTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NoAnswer, ABlockPastTheCutOffFailsItsDiskWithTheTimeAndLba)
{
    const Case &c = GetParam();
    fault::GuardedDisk sdv(kBlocks * kBlock, {}, {{kHeldBlock, kHeldBlock, c.delay_ms}}, 3);
    if (c.device_timeout)
        sdv.sandbox.set_disk_file("sdv", "device/timeout", *c.device_timeout);
    std::vector<std::string> argv = {fault::cli_path(), "--read", "/dev/sdv", "--no-smart", "--quiet", "--json"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const rig::Result r = rig::run(sdv.sandbox.command(argv), "", 60, program_env());
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    const json report = json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(report.at("verdict"), c.verdict);
    EXPECT_EQ(report.at("classes").at("error"), 0);
    EXPECT_EQ(report.at("classes").at(">500ms"), 1);
    const std::vector<std::string> reasons = report.at("reasons");
    const auto about_cut_off = std::find_if(reasons.begin(), reasons.end(), [](const std::string &r) {
        return r.rfind("A block did not answer for ", 0) == 0;
    });
    if (c.reason == nullptr) {
        EXPECT_EQ(about_cut_off, reasons.end()) << report.at("reasons");
    } else {
        ASSERT_NE(about_cut_off, reasons.end()) << report.at("reasons");
        // The time is the block's own, to a tenth of a second.
        EXPECT_EQ(about_cut_off->substr(0, 34), std::string(c.reason).substr(0, 34)) << *about_cut_off;
        EXPECT_EQ(about_cut_off->substr(about_cut_off->find(" at LBA")), std::string(c.reason).substr(
                                                                               std::string(c.reason).find(" at LBA")));
        EXPECT_NE(r.err.find(*about_cut_off), std::string::npos) << "the summary says it\n" << r.err;
    }
    sdv.guard.check();
}

INSTANTIATE_TEST_SUITE_P(Cases, NoAnswer, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SlowFailsOption, NeedsAWholeNumberOfSecondsAndATest)
{
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--read", "/dev/null", "--slow-fails", "0"},
             {"--read", "/dev/null", "--slow-fails", "1.5"},
             {"--read", "/dev/null", "--slow-fails", "86401"},
             {"--list", "--slow-fails", "7"}}) {
        std::vector<std::string> argv = {fault::cli_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        const rig::Result r = rig::run(argv, "", 30);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("--slow-fails"), std::string::npos) << r.err;
    }
}

}  // namespace
