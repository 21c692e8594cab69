// Folding repeated events of one address into a line per window.
#include "repeat_summary.hpp"

#include <gtest/gtest.h>

namespace {

using qg::servers::RepeatSummary;
using namespace std::chrono_literals;

TEST(RepeatSummary, FirstEventInFullThenOneCountPerWindow)
{
    RepeatSummary summary;
    auto t0 = RepeatSummary::Clock::time_point{} + 1000s;
    std::vector<std::string> lines;
    struct Case {
        std::chrono::milliseconds at;
        const char* what;
        const char* address;
        bool in_full;
    };
    const Case cases[] = {
        {0ms, "connections refused", "127.0.1.5", true},
        {10ms, "connections refused", "127.0.1.5", false},
        {20ms, "connections", "127.0.1.5", true},  // another kind has a window of its own
        {30ms, "connections refused", "127.0.1.6", true},
        {9990ms, "connections refused", "127.0.1.5", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summary.note(c.what, c.address, t0 + c.at, lines), c.in_full) << c.at.count();
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(summary.next_flush_ms(t0 + 9990ms), 10);

    // The window ends: three refusals in it; the single events need no
    // summary.
    summary.flush(t0 + 10030ms, false, lines);
    EXPECT_EQ(lines, std::vector<std::string>{"3 connections refused from 127.0.1.5 in the last 11 s"});
    EXPECT_EQ(summary.next_flush_ms(t0 + 10030ms), -1);
    lines.clear();
    EXPECT_TRUE(summary.note("connections refused", "127.0.1.5", t0 + 10040ms, lines));
    EXPECT_FALSE(summary.note("connections refused", "127.0.1.5", t0 + 10050ms, lines));
    summary.flush(t0 + 12000ms, true, lines);
    EXPECT_EQ(lines, std::vector<std::string>{"2 connections refused from 127.0.1.5 in the last 2 s"});
}

TEST(RepeatSummary, AddressesBeyondTheTableShareOneWindow)
{
    RepeatSummary summary;
    auto t0 = RepeatSummary::Clock::time_point{} + 1000s;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < qg::servers::kSummaryAddresses; ++i)
        EXPECT_TRUE(summary.note("connections", "10.0.0." + std::to_string(i), t0, lines));
    // Round after round from more addresses than the table holds: each
    // still counts in one window, and the newcomers in one together.
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < qg::servers::kSummaryAddresses + 36; ++i) {
            bool in_full = summary.note("connections", "10.0.0." + std::to_string(i), t0 + 1s, lines);
            EXPECT_EQ(in_full, round == 0 && i == qg::servers::kSummaryAddresses) << round << " " << i;
        }
    EXPECT_EQ(lines, std::vector<std::string>{});
    summary.flush(t0 + 10s, false, lines);
    ASSERT_EQ(lines.size(), qg::servers::kSummaryAddresses);
    EXPECT_EQ(lines[0], "4 connections from 10.0.0.0 in the last 10 s");
    lines.clear();
    summary.flush(t0 + 11s, false, lines);
    EXPECT_EQ(lines, std::vector<std::string>{"108 connections from other addresses in the last 10 s"});
}

}  // namespace
