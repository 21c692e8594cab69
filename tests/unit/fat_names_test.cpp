/*
 * Checks which typed names could reach a stored name on FAT, where case is ignored and a long name
 * also has a short form ending in a tilde and digits. The first test compares against one whole
 * stored name, the second against every name that begins with the stored pattern.
 */
#include "foundation/fat_names.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using qg::fat_may_name;
using qg::fat_may_name_prefixed;

struct NameCase {
    std::string_view typed;
    std::string_view stored;
    bool may_reach;
};

TEST(FatNames, EverySpellingFatAcceptsMatches)
{
    // quill~12 may reach quillgate because the part before its tilde begins that name, while QX~1
    // cannot. QUILLGATE~1 has eleven characters, and a short base name holds eight.
    const NameCase cases[] = {
        {"quillgate", "quillgate", true},
        {"QUILLGATE", "quillgate", true},
        {"QuillGate", "quillgate", true},
        {"QUILLG~1", "quillgate", true},
        {"quill~12", "quillgate", true},
        {"QU1A2B~1", "quillgate", true},  // the hashed form after many alike names
        {"Q~1", "quillgate", true},
        {"SYSTEM", "system", true},
        {"quillgate2", "quillgate", false},
        {"quillgat", "quillgate", false},
        {"QX~1", "quillgate", false},
        {"QUILLG~", "quillgate", false},
        {"QUILLG~X", "quillgate", false},
        {"~1", "quillgate", false},
        {"QUILLGATE~1", "quillgate", false},  // longer than a short name
        // A name that fits 8.3 has no second name.
        {"SY~1", "system", false},
        {"SHARE", "share", true},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(fat_may_name(c.typed, c.stored), c.may_reach) << c.typed << " for " << c.stored;
}

TEST(FatNames, SiblingPatternMatchesInEveryCaseAndShortForm)
{
    // QUILLG~3 counts because its six letters fit the pattern and the short form hides the rest,
    // so a true result means may, not does.
    const NameCase cases[] = {
        {"quillgate-ota-new", "quillgate-ota-", true},
        {"QUILLGATE-OTA-OLD", "quillgate-ota-", true},
        {"Quillgate-Ota-Failed", "quillgate-ota-", true},
        {"QUILLG~3", "quillgate-ota-", true},
        {"quillgate-ota-", "quillgate-ota-", false},  // the pattern needs a suffix
        {"quillgate-otb-new", "quillgate-ota-", false},
        {"library", "quillgate-ota-", false},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(fat_may_name_prefixed(c.typed, c.stored), c.may_reach) << c.typed;
}

}  // namespace
