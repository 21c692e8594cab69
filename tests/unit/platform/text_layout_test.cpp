/*
 * Checks how text is split for display: bytes into characters, characters into lines, and a byte
 * limit into a cut between characters. The wrapping cases run decode_utf8 and wrap_lines together
 * through lines_of, which turns the spans back into strings, so a table row holds just a text, a
 * width and the expected lines.
 */
#include "text_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using inkemu::Character;

namespace {

// Lays text out with every character 10 pixels wide and returns the lines'
// texts.
std::vector<std::string> lines_of(const std::string& text, int width)
{
    std::vector<Character> characters = inkemu::decode_utf8(text);
    std::vector<int> advances(characters.size(), 10);
    std::vector<std::string> lines;
    for (const inkemu::LineSpan& line : inkemu::wrap_lines(characters, advances, width)) {
        // Spans count characters, not bytes, so offsets map them back; an index past the last
        // character stands for the end of the text.
        std::size_t begin = line.begin < characters.size() ? characters[line.begin].offset : text.size();
        std::size_t end = line.end < characters.size() ? characters[line.end].offset : text.size();
        lines.push_back(text.substr(begin, end - begin));
        EXPECT_LE(line.width, std::max(width, 10)) << text;
    }
    return lines;
}

struct WrapCase {
    const char* text;
    int width;
    std::vector<std::string> lines;
};

class WrapLines : public testing::TestWithParam<WrapCase> {};

TEST_P(WrapLines, BreaksAtLineFeedsAndBetweenWordsThatDoNotFit)
{
    EXPECT_EQ(lines_of(GetParam().text, GetParam().width), GetParam().lines);
}

// With 95 pixels nine characters fit: "one two" takes 70, but "three four" would take 100 and is
// split.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapLines,
    testing::Values(WrapCase{"abc def", 100, {"abc def"}}, WrapCase{"abc def", 50, {"abc", "def"}},
                    WrapCase{"Copy .pub keys to:\n/x/authorized_keys", 1000, {"Copy .pub keys to:", "/x/authorized_keys"}},
                    WrapCase{"SSH port: 2222    Edit", 1000, {"SSH port: 2222    Edit"}},
                    WrapCase{"word   next", 60, {"word", "next"}}, WrapCase{"  lead", 1000, {"  lead"}},
                    WrapCase{"abcdefghij", 35, {"abc", "def", "ghi", "j"}}, WrapCase{"", 100, {}},
                    WrapCase{"a\n", 100, {"a"}}, WrapCase{"\n\nb", 100, {"", "", "b"}},
                    WrapCase{"one two three four", 95, {"one two", "three", "four"}}));

TEST(DecodeUtf8, ReplacesBytesThatStartNoSequence)
{
    // The last two bytes begin a three-byte sequence that is cut short, and each becomes a U+FFFD
    // of its own.
    std::vector<Character> c = inkemu::decode_utf8("a\xC3\xA9\xFF\xE2\x82");
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].code, U'a');
    EXPECT_EQ(c[1].code, U'é');
    EXPECT_EQ(c[1].offset, 1u);
    EXPECT_EQ(c[2].code, 0xFFFDu);
    EXPECT_EQ(c[3].code, 0xFFFDu);
    EXPECT_EQ(c[4].code, 0xFFFDu);
}

TEST(Utf8Prefix, NeverCutsACharacter)
{
    // The literal is in two parts because the f would otherwise be read as part of the hex escape.
    // Bytes 4 and 5 form one character, so a limit of 5 falls back to 4.
    EXPECT_EQ(inkemu::utf8_prefix("abcd\xC3\xA9" "f", 5), 4u);
    EXPECT_EQ(inkemu::utf8_prefix("abcd\xC3\xA9" "f", 6), 6u);
    EXPECT_EQ(inkemu::utf8_prefix("abc", 8), 3u);
    EXPECT_EQ(inkemu::utf8_prefix("abc", 0), 0u);
}

}  // namespace
