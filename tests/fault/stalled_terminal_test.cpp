// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses with its terminal's output stopped (Ctrl+S) until after the
// run has ended by itself: the worker never waits for the screen, so the
// map loses blocks; how many it may lose is bounded by the report ring, and
// the message area must tell exactly how many it lost.
#include <cctype>
#include <string>

#include "fault_support.h"

namespace fault {
namespace {

// vardo-curses's report ring holds 100000 blocks; while the run goes on the
// display resumes 1000 blocks behind the oldest one still held, and once
// the run is over it draws everything the ring still holds but the one
// slot the producer was about to write.
constexpr uint64_t kRingSlots = 100000;
constexpr uint64_t kResumeMargin = 1000;

// The number in the last "Display fell behind: N blocks not drawn".
std::optional<uint64_t> not_drawn_told(const std::string &text)
{
    const std::string prefix = "Display fell behind: ";
    const size_t at = text.rfind(prefix);
    if (at == std::string::npos)
        return std::nullopt;
    std::string digits;
    size_t i = at + prefix.size();
    for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ','); ++i)
        if (text[i] != ',')
            digits += text[i];
    if (digits.empty() || text.compare(i, 17, " blocks not drawn") != 0)
        return std::nullopt;
    return std::stoull(digits);
}

class StalledTerminal : public FaultTest {};

TEST_F(StalledTerminal, RunEndsWhileTheOutputIsStoppedAndTheCountTellsWhatTheMapLost)
{
    const uint64_t blocks = 131072;  // 8 GiB of holes: fast to read
    rig::TestDisk disk(blocks * kBlock);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    CursesSession session(sandbox, program_env(), 100, 30);
    session.start_action(0, 2);
    ASSERT_TRUE(session.wait_text("LBA:", 10)) << session.screen().text;
    session.keys({"C-s"});
    // The run ends and the disk is closed while nothing can be drawn.
    ASSERT_TRUE(wait_until([&] { return rig::loop_detaches(disk.device()); }, 120))
        << "the run did not end while the output was stopped";
    sleep_ms(200);
    EXPECT_FALSE(session.screen().has("Completed.")) << "the output was not stopped";
    session.keys({"C-q"});
    Screen s;
    ASSERT_TRUE(session.wait_run_over(60, &s)) << s.text;
    EXPECT_TRUE(s.has("Completed.")) << s.text;

    uint64_t counted = 0;
    for (const auto &n : s.counters()) {
        ASSERT_TRUE(n.has_value()) << s.text;
        counted += *n;
    }
    const std::optional<uint64_t> told = not_drawn_told(s.text);
    ASSERT_TRUE(told.has_value()) << s.text;
    // Every block is either counted or told as not drawn, and the last
    // ring's worth is drawn.
    EXPECT_EQ(counted + *told, blocks) << s.text;
    EXPECT_GE(counted, kRingSlots - 1 - kResumeMargin) << s.text;
    EXPECT_LE(*told, blocks - (kRingSlots - 1 - kResumeMargin)) << s.text;
    RecordProperty("not_drawn", std::to_string(*told));
    ASSERT_TRUE(session.back_to_device_menu()) << session.screen().text;
    session.quit_and_expect_clean_exit();
}

}  // namespace
}  // namespace fault
