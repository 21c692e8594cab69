/*
 * Feeds short scripts to inkemu::parse_script and checks both outcomes: the commands it fills in
 * on success and the error text on failure. Good text goes through the parse helper, which marks
 * the test as failed if parsing fails, while each row of the bad-line table runs through one
 * parameterised test.
 */
#include "script.hpp"

#include <gtest/gtest.h>

using inkemu::Command;
using inkemu::CommandKind;

namespace {

std::vector<Command> parse(const std::string& text)
{
    std::vector<Command> commands;
    std::string error;
    // EXPECT is needed here because ASSERT returns without a value, which a function returning a
    // vector does not allow.
    EXPECT_TRUE(inkemu::parse_script(text, commands, error)) << error;
    return commands;
}

TEST(ParseScript, ReadsNumbersAndTheRestOfTheLineAsText)
{
    auto c = parse("# a comment\n\ninit\ntap 10 20\nevent 43\nevent 25 158 0\r\nwait-text 500 Hello world\n"
                   "type  2222\ntype\ntype a\\nb\\tc\\\\d\\x41\nscreenshot /tmp/a b.png\norientation 1448 1072\n");
    ASSERT_EQ(c.size(), 10u);
    EXPECT_EQ(c[0].kind, CommandKind::init);
    EXPECT_EQ(c[1].kind, CommandKind::tap);
    EXPECT_EQ(c[1].numbers, (std::vector<int>{10, 20}));
    EXPECT_EQ(c[1].line, 4);
    EXPECT_EQ(c[2].numbers, (std::vector<int>{43}));
    EXPECT_EQ(c[3].numbers, (std::vector<int>{25, 158, 0}));
    EXPECT_EQ(c[4].kind, CommandKind::wait_text);
    EXPECT_EQ(c[4].numbers, (std::vector<int>{500}));
    EXPECT_EQ(c[4].text, "Hello world");
    // One space separates the word from its text; the second space belongs to the text.
    EXPECT_EQ(c[5].text, " 2222");
    EXPECT_EQ(c[6].text, "");
    EXPECT_EQ(c[7].text, "a\nb\tc\\dA");
    EXPECT_EQ(c[8].text, "/tmp/a b.png");
    EXPECT_EQ(c[9].kind, CommandKind::orientation);
}

struct BadLine {
    const char* text;
    const char* reason;
};

class ParseScriptFails : public testing::TestWithParam<BadLine> {};

TEST_P(ParseScriptFails, NamingTheLineAndTheReason)
{
    std::vector<Command> commands;
    std::string error;
    EXPECT_FALSE(inkemu::parse_script(std::string("show\n") + GetParam().text + "\n", commands, error));
    EXPECT_EQ(error, std::string("line 2: ") + GetParam().reason + ": " + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseScriptFails,
                         testing::Values(BadLine{"jump 1 2", "unknown command"}, BadLine{"tap 1", "missing number"},
                                         BadLine{"tap 1 x", "not a number: \"x\""},
                                         BadLine{"tap 1 2 3", "unexpected words"},
                                         BadLine{"wait-text 100", "missing text"},
                                         BadLine{"screenshot", "missing text"},
                                         BadLine{"exit now", "unexpected words"},
                                         BadLine{"type a\\q", "bad escape"}, BadLine{"type \\x4", "bad escape"}));

}  // namespace
