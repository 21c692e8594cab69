/*
 * Checks two ways of making text fit: cutting the end off at a byte limit, and replacing the
 * middle with an ellipsis at a character limit. Neither may split a UTF-8 character.
 */
#include "text_fit.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TextFit, CutsLongTextsOnlyBetweenCharacters)
{
    char out[5];
    qg::copy_text(out, "ab\xE2\x82\xAC");  // ab€ needs 6 bytes with the terminator
    EXPECT_STREQ(out, "ab");
    qg::copy_text(out, "abcd");
    EXPECT_STREQ(out, "abcd");
    qg::copy_text(out, "abcde");
    EXPECT_STREQ(out, "abcd");
    // The two letters fill the four usable bytes, so ":7" is dropped.
    qg::format_text(out, sizeof out, "%s:%u", "\xC3\xA9\xC3\xA9", 7u);  // éé:7
    EXPECT_STREQ(out, "\xC3\xA9\xC3\xA9");
    qg::format_text(out, sizeof out, "a%sb", "\xC3\xA9");
    EXPECT_STREQ(out, "a\xC3\xA9" "b");
}

TEST(TextFit, CutsLongPathsInTheMiddle)
{
    struct Case {
        const char* text;
        std::size_t characters;
        const char* shown;
    };
    // The end keeps the larger part: it tells folders apart.
    for (Case c : {Case{"/mnt/ext1/Books", 15, "/mnt/ext1/Books"}, Case{"/mnt/ext1/Books", 10, "/mn\u2026/Books"},
                   Case{"/mnt/ext1/Books/\u00e9t\u00e9", 12, "/mnt\u2026oks/\u00e9t\u00e9"},
                   Case{"/abcdef", 2, "\u2026f"}, Case{"/abcdef", 1, "\u2026"}}) {
        char out[64];
        qg::shorten_middle(out, sizeof out, c.text, c.characters);
        EXPECT_STREQ(out, c.shown) << c.text << " in " << c.characters;
    }
    char small[8];
    qg::shorten_middle(small, sizeof small, "/mnt/ext1/Books", 10);
    // Three bytes of path, three for the ellipsis, one slash and the terminator make exactly 8.
    EXPECT_STREQ(small, "/mn\u2026/");  // and never past the buffer
}

}  // namespace
