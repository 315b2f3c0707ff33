// SPDX-License-Identifier: GPL-2.0-or-later
// A disk that cannot be opened for its test is reported with the reason the
// kernel gave (no rights, read-only, held by another program), never as
// something else; and a user without root whose group may read and write
// the node (the disk group) can test it although the kernel refuses such a
// user the access-time flag.
#include <fcntl.h>
#include <unistd.h>

#include "fault_support.h"

namespace fault {
namespace {

class OpenRefusal : public FaultTest {};

// nobody, with only the disk group's rights on the sandbox's node.
const char kAsDiskGroupMember[] =
    "chgrp disk /dev/sdv && chmod 0660 /dev/sdv || exit 3\n"
    "exec setpriv --reuid=65534 --regid=65534 --groups=\"$(getent group disk | cut -d: -f3)\" \"$@\"\n";

TEST_F(OpenRefusal, UnattendedRunSaysWhyEachDiskCouldNotBeOpened)
{
    enum class Setup { no_rights, read_only, held_by_another_program };
    const struct {
        const char *name;
        Setup setup;
        std::vector<std::string> args;
        const char *summary;  // after "Not tested: "; null: the disk is refused before its test
        const char *message;  // on standard error
    } cases[] = {
        // The node's own check refuses it before any test is set up.
        {"read without rights", Setup::no_rights, {"--read", "/dev/sdv"}, nullptr,
         "vardo-cli: cannot open /dev/sdv: Permission denied\n"},
        {"write on a read-only disk", Setup::read_only, {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv"},
         "cannot be opened for writing: it is read-only",
         "vardo-cli: /dev/sdv: not tested: cannot be opened for writing: it is read-only\n"},
        {"write on a disk another program holds", Setup::held_by_another_program,
         {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv"},
         "cannot be opened for writing: it is held open exclusively by another program",
         "vardo-cli: /dev/sdv: not tested: cannot be opened for writing: it is held open exclusively by "
         "another program"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig::TestDisk disk(1 << 20);
        disk.fill_pattern(61);
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        ContentGuard guard;
        guard.add("sdv", disk.device(), disk.size());
        std::optional<ReadOnlyFlag> read_only;
        int held = -1;
        std::vector<std::string> argv = {cli_path()};
        if (c.setup == Setup::no_rights)
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", cli_path()};
        if (c.setup == Setup::read_only) {
            read_only.emplace(disk.device());
            ASSERT_TRUE(read_only->set());
        }
        if (c.setup == Setup::held_by_another_program) {
            held = ::open(disk.device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
            ASSERT_GE(held, 0);
        }
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("--no-smart");
        const rig::Result r = rig::run(sandbox.command(argv), "", 60, program_env());
        if (held >= 0)
            ::close(held);
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        if (c.summary != nullptr) {
            EXPECT_NE(r.out.find(std::string("Not tested: ") + c.summary), std::string::npos) << r.out;
        }
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("in use by the system"), std::string::npos) << r.err;
        guard.check();
    }
}

// The library's own reason comes before its "open ... fail", which stays
// the last line, and the menu's "Action init fail" is unchanged.
TEST_F(OpenRefusal, InteractiveCliSaysTheReasonBeforeTheFailure)
{
    rig::TestDisk disk(1 << 20);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const rig::Result r = rig::run(
        sandbox.command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", cli_path()}),
        "2 0\n0\n", 30, program_env());
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("[ERROR] cannot open /dev/sdv: Permission denied\n[FATAL] open /dev/sdv fail\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Action init fail\n"), std::string::npos) << r.out;
}

TEST_F(OpenRefusal, AMemberOfTheDiskGroupTestsANodeItDoesNotOwn)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool zeroed;
    } cases[] = {
        {"read", {"--read", "/dev/sdv"}, false},
        {"write", {"--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig::TestDisk disk(1 << 20);
        disk.fill_pattern(62);
        rig::Sandbox sandbox;
        sandbox.add_disk("sdv", disk.device(), disk.size());
        ContentGuard guard;
        guard.add("sdv", disk.device(), disk.size());
        std::vector<std::string> argv = {"/bin/sh", "-c", kAsDiskGroupMember, "sh", cli_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("--no-smart");
        const rig::Result r = rig::run(sandbox.command(argv), "", 60, program_env());
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Tested:   16 of 16 blocks"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Verdict:  healthy"), std::string::npos) << r.out;
        if (c.zeroed)
            guard.check({"sdv"});
        else
            guard.check();
    }
}

}  // namespace
}  // namespace fault
