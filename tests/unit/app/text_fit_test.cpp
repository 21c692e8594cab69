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
    qg::format_text(out, sizeof out, "%s:%u", "\xC3\xA9\xC3\xA9", 7u);  // éé:7
    EXPECT_STREQ(out, "\xC3\xA9\xC3\xA9");
    qg::format_text(out, sizeof out, "a%sb", "\xC3\xA9");
    EXPECT_STREQ(out, "a\xC3\xA9" "b");
}

}  // namespace
