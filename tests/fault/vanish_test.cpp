// SPDX-License-Identifier: GPL-2.0-or-later
// A disk that vanishes in the middle of a test: the faulty disk told to
// fail every request from now on, and, separately, its FUSE server killed
// (the loop device's reads then fail at once). The test must go on to the
// last block, reporting every block from the vanishing on as failed and
// none before it, without hanging, and the program must return to its menu.
#include <set>

#include "fault_support.h"

namespace fault {
namespace {

constexpr uint64_t kBlocks = 128;
constexpr unsigned kDelayMs = 10;  // so that the test is still running when the disk goes

enum class Gone { told_to_fail, server_killed };

struct VanishCase {
    const char *name;
    Gone how;
};

const VanishCase kCases[] = {{"ToldToFail", Gone::told_to_fail}, {"ServerKilled", Gone::server_killed}};

void make_vanish(rig::FaultyDisk &disk, Gone how)
{
    if (how == Gone::told_to_fail)
        disk.vanish();
    else
        disk.kill_server();
}

// Test names and messages show the case by its name.
void PrintTo(const VanishCase &c, std::ostream *os) { *os << c.name; }

class VanishingDisk : public FaultTest, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(VanishingDisk, CliGoesOnToTheLastBlockReportingEveryLaterBlockFailed)
{
    GuardedDisk sdv(kBlocks * kBlock, {}, {{0, kBlocks - 1, kDelayMs}}, 51);
    CliSession cli(sdv.sandbox, program_env());
    cli.send("2 0\n");
    ASSERT_TRUE(cli.wait_count("Block #", 20, 20)) << cli.out();
    const size_t seen_before = block_lines(cli.out()).size();
    make_vanish(sdv.disk, GetParam().how);
    const size_t seen_after = block_lines(cli.out()).size();

    ASSERT_TRUE(cli.wait_count("Choose action #:", 2, 30)) << "no menu after the run:\n" << cli.out();
    std::vector<BlockLine> lines = block_lines(cli.out());
    ASSERT_EQ(lines.size(), kBlocks) << "the run must reach the last block";
    EXPECT_EQ(lines.back().index, kBlocks);

    size_t first_failed = 0;
    while (first_failed < lines.size() && lines[first_failed].err == 0)
        ++first_failed;
    // Blocks printed before the disk went were good; those done while it was
    // going, and the one in progress then, may go either way.
    EXPECT_GE(first_failed, seen_before);
    EXPECT_LE(first_failed, seen_after + 1);
    std::set<int> errnos;
    for (size_t k = first_failed; k < lines.size(); ++k) {
        EXPECT_NE(lines[k].err, 0) << "block " << k << " reported good after the disk vanished";
        errnos.insert(lines[k].err);
    }
    for (int e : errnos)
        std::printf("errno after the disk vanished: %d\n", e);
    if (GetParam().how == Gone::told_to_fail) {
        EXPECT_EQ(errnos, std::set<int>{EIO});
    }

    EXPECT_DISK_CLOSED(sdv.disk.device());
    ASSERT_NO_FATAL_FAILURE(cli.quit_and_expect_clean_exit());
    sdv.guard.check();
}

TEST_P(VanishingDisk, CursesGoesOnToTheLastBlockShowingEveryLaterBlockFailed)
{
    GuardedDisk sdv(kBlocks * kBlock, {}, {{0, kBlocks - 1, kDelayMs}}, 51);
    CursesSession session(sdv.sandbox, program_env(), 100, 30);
    session.start_action(0, 2);
    ASSERT_TRUE(session.wait_screen([](const Screen &s) { return s.glyphs() >= 20; }, 20))
        << session.screen().text;
    make_vanish(sdv.disk, GetParam().how);
    Screen s;
    ASSERT_TRUE(session.wait_run_over(30, &s)) << s.text;
    EXPECT_TRUE(s.has("Completed.")) << s.text;

    const std::u32string map = s.map();
    ASSERT_EQ(map.size(), kBlocks) << s.text;
    const size_t first_failed = map.find(kErrorGlyph);
    ASSERT_NE(first_failed, std::u32string::npos) << s.text;
    // The map was at 20 or more glyphs when the disk went, all of them good
    // blocks; the worker was ahead of the map by a batch or two.
    EXPECT_GE(first_failed, 19u) << s.text;
    EXPECT_LE(first_failed, 110u) << s.text;
    EXPECT_EQ(map.find_first_not_of(kErrorGlyph, first_failed), std::u32string::npos)
        << "a block shown good after the disk vanished:\n"
        << s.text;
    const auto counters = s.counters();
    ASSERT_TRUE(counters[6].has_value()) << s.text;
    EXPECT_EQ(*counters[6], map.size() - first_failed);
    EXPECT_EQ(s.current_lba(), s.last_lba());

    ASSERT_TRUE(session.back_to_device_menu()) << session.screen().text;
    EXPECT_DISK_CLOSED(sdv.disk.device());
    session.quit_and_expect_clean_exit();
    sdv.guard.check();
}

INSTANTIATE_TEST_SUITE_P(Ways, VanishingDisk, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fault
