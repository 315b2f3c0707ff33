// SPDX-License-Identifier: GPL-2.0-or-later
// The stream the live outputs' writer thread says its failures on, while
// the runner's thread takes them for the message area: whole lines only,
// none lost or torn while they are taken in time, and a bounded amount
// kept while nobody takes them.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "screen_live_messages.h"

namespace {

TEST(ScreenLiveMessages, LinesWrittenOnOneThreadAreTakenWholeAndInOrderOnAnother)
{
    ScreenLiveMessages messages;
    ASSERT_NE(messages.stream(), nullptr);
    // Fewer than the bound holds: none may be lost.
    constexpr int LINES = 60;
    std::thread writer([&] {
        for (int i = 0; i < LINES; ++i)
            std::fprintf(messages.stream(), "checkpoint %d not written: No space left on device\n", i);
    });
    std::string taken;
    int next = 0;
    while (next < LINES) {
        taken = messages.take();
        for (size_t at = 0; at < taken.size();) {
            const size_t end = taken.find('\n', at);
            ASSERT_NE(end, std::string::npos) << "a line taken in part";
            ASSERT_EQ(taken.substr(at, end - at),
                      "checkpoint " + std::to_string(next) + " not written: No space left on device");
            ++next;
            at = end + 1;
        }
    }
    writer.join();
    EXPECT_EQ(messages.take(), "");
}

TEST(ScreenLiveMessages, WhatNobodyTakesIsBoundedAndAPartLineWaitsForItsEnd)
{
    ScreenLiveMessages messages;
    ASSERT_NE(messages.stream(), nullptr);
    const std::string line = "metrics not written: Read-only file system\n";
    for (int i = 0; i < 10000; ++i)
        std::fputs(line.c_str(), messages.stream());
    const std::string kept = messages.take();
    EXPECT_LE(kept.size(), 4096u);
    EXPECT_GT(kept.size(), 4096u - line.size());
    EXPECT_EQ(kept.size() % line.size(), 0u) << "a line cut at the bound";
    // A line too long to be kept is dropped whole, its end too.
    const std::string long_line(20000, 'a');
    std::fprintf(messages.stream(), "%s\n", long_line.c_str());
    std::fputs("after\n", messages.stream());
    EXPECT_EQ(messages.take(), "after\n");
    std::fputs("half a line", messages.stream());
    EXPECT_EQ(messages.take(), "");
}

}  // namespace
