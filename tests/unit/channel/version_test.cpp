/*
 * Tables of input texts and expected results drive the checks of version parsing, version
 * comparison, firmware API levels and reader model lookup. One loop per table calls the function
 * under test and streams the text into the failure message, so a failing row can be told from its
 * neighbours. Null pointers and length limits are tested outside the tables, because the first
 * cannot be streamed and the second need built strings. The last test joins model and firmware
 * into a single yes or no, which needs both halves to hold.
 */
#include "update/reader.hpp"
#include "update/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The expected numbers are read for valid rows only, so the refused rows leave them empty.
struct VersionCase {
    const char* text;
    bool valid;
    qg::VersionNumber value;
};

// A component has one to six digits and no leading zero unless it is the single digit 0: "0.0.0"
// passes while "00.0.0" and "1.02.3" do not. The text must hold exactly three components and
// nothing else, so a sign, a blank, a trailing line feed or a suffix such as "-rc1" refuses the
// whole text.
const VersionCase kVersions[] = {
    {"0.0.0", true, {0, 0, 0}},
    {"0.3.1", true, {0, 3, 1}},
    {"999999.999999.999999", true, {999999, 999999, 999999}},
    {"10.20.30", true, {10, 20, 30}},
    {"1.02.3", false, {}},
    {"01.2.3", false, {}},
    {"1.2.03", false, {}},
    {"00.0.0", false, {}},
    {"1..3", false, {}},
    {"1.2", false, {}},
    {"1.2.3.4", false, {}},
    {"1.2.3 ", false, {}},
    {" 1.2.3", false, {}},
    {"1.2.3.", false, {}},
    {".1.2.3", false, {}},
    {"1234567.0.0", false, {}},
    {"0.1234567.0", false, {}},
    {"0.0.1234567", false, {}},
    {"1.2.a", false, {}},
    {"+1.2.3", false, {}},
    {"-1.2.3", false, {}},
    {"1.2.3\n", false, {}},
    {"1.2.3-rc1", false, {}},
    {"", false, {}},
};

TEST(Version, ParsesOnlyTheDocumentedForm)
{
    for (const VersionCase& c : kVersions) {
        // No row expects a 7, so the start value tells a parsed result from an output that was
        // left alone.
        qg::VersionNumber out{7, 7, 7};
        EXPECT_EQ(qg::parse_version(c.text, out), c.valid) << '"' << c.text << '"';
        if (c.valid) {
            EXPECT_EQ(out.major, c.value.major) << c.text;
            EXPECT_EQ(out.minor, c.value.minor) << c.text;
            EXPECT_EQ(out.patch, c.value.patch) << c.text;
        } else {
            EXPECT_EQ(out.major, 7u) << "untouched on failure: " << c.text;
        }
    }
    qg::VersionNumber out;
    EXPECT_FALSE(qg::parse_version(nullptr, out));
}

TEST(Version, LengthLimitIsTwentyThreeCharacters)
{
    // Three six-digit components and two dots make 20; a 24-character text
    // is refused before its digits are looked at.
    qg::VersionNumber out;
    EXPECT_TRUE(qg::parse_version("123456.123456.123456", out));
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid during the call.
    EXPECT_FALSE(qg::parse_version(std::string(24, '1').c_str(), out));
}

struct NewerCase {
    const char* candidate;
    const char* reference;
    bool newer;
};

// Components compare as numbers from left to right. As plain text "0.3.10" would sort before
// "0.3.9", but 10 > 9 makes it newer; 0.4.0 beats 0.3.99 because the minor number decides before
// the patch is reached. Equal versions are not newer, and a malformed text on either side gives
// false, even for "9.9.9" against "0.3".
const NewerCase kNewer[] = {
    {"0.3.10", "0.3.9", true},
    {"0.3.9", "0.3.10", false},
    {"0.3.1", "0.3.1", false},
    {"0.4.0", "0.3.99", true},
    {"1.0.0", "0.999999.999999", true},
    {"0.3.2", "0.3.1", true},
    {"0.2.9", "0.3.1", false},
    {"0.3.01", "0.3.0", false},
    {"1.2", "0.3.1", false},
    {"9.9.9", "0.3", false},
    {"", "0.3.1", false},
};

TEST(Version, NewerComparesNumericallyAndNeedsTwoValidTexts)
{
    for (const NewerCase& c : kNewer)
        EXPECT_EQ(qg::version_is_newer(c.candidate, c.reference), c.newer)
            << c.candidate << " vs " << c.reference;
    EXPECT_FALSE(qg::version_is_newer(nullptr, "0.3.1"));
    EXPECT_FALSE(qg::version_is_newer("0.3.2", nullptr));
}

// An api of 0 covers both a malformed text and a well-formed firmware that is too old.
struct FirmwareCase {
    const char* text;
    unsigned api;
};

// The last three dots delimit major, minor and build. "a.b.6.10.1" therefore reads as 6, 10 and 1,
// which gives 610. Anything newer, such as 6.11 or 7.0, gives 611, and 6.9 or older gives 0. A
// minor above 99 is refused. The major limit matches major * 100 + minor in 32 bits: 42949671 *
// 100 + 99 is 4294967199 and fits, while 42949672 * 100 + 99 would be 4294967299 and would not.
const FirmwareCase kFirmware[] = {
    {"U743.6.10.1234", 610},
    {"7.0.5", 0},
    {"U743.6.11.0001", 611},
    {"U743.7.0.1", 611},
    {"U743.6.8.2390", 0},
    {"U743.6.100.1", 0},
    {".6.10.1", 0},
    {"6.10.1234", 0},              // only two dots
    {"a.b.6.10.1", 610},           // anything before the third-last dot is ignored
    {"U743.6.010.1", 610},         // leading zeros are digits like any other
    {"U743.06.10.1", 610},
    {"U743.6.9.9999", 0},
    {"U743.6.99.1", 611},
    {"U743.0.99.1", 0},            // major must be at least 1
    {"U743.42949671.99.1", 611},
    {"U743.42949672.0.1", 0},      // major over the limit
    {"U743.4294967296.0.1", 0},    // does not fit in 32 bits
    {"U743.6.10.4294967295", 610},
    {"U743.6.10.4294967296", 0},   // the build must be valid although unused
    {"U743.6.10.12345678901", 0},  // eleven digits
    {"U743.6.10.", 0},
    {"U743..10.1", 0},
    {"U743.6..1", 0},
    {"U743.6.1a.1", 0},
    {"U743.6.10.1 ", 0},
    {"U743.+6.10.1", 0},
    {"", 0},
};

TEST(Firmware, ApiLevels)
{
    for (const FirmwareCase& c : kFirmware)
        EXPECT_EQ(qg::firmware_api(c.text), c.api) << '"' << c.text << '"';
    EXPECT_EQ(qg::firmware_api(nullptr), 0u);
}

TEST(Firmware, TextLimitIs256Characters)
{
    // The tail has 7 characters, so 249 letters fill the text to exactly 256 and 250 letters take
    // it one past the limit. Both texts are otherwise well formed, which leaves the length as the
    // sole reason for the second to fail.
    std::string tail = ".6.10.1";
    std::string fits = std::string(256 - tail.size(), 'U') + tail;
    std::string over = std::string(257 - tail.size(), 'U') + tail;
    EXPECT_EQ(qg::firmware_api(fits.c_str()), 610u);
    EXPECT_EQ(qg::firmware_api(over.c_str()), 0u);
}

struct ModelCase {
    const char* text;
    const char* code;  // nullptr: no reader
};

// Blanks go first. If a closed "(PB...)" is present its inside is the code; otherwise one leading
// brand word and then one "PB" are dropped. "PBPB632" thus becomes "PB632", which is not in the
// table. The remaining code matches without regard to case, so "743g" finds "743G", but it must
// match as a whole: "743GX" finds nothing.
const ModelCase kModels[] = {
    {"PocketBook 743G", "743G"},
    {"PB743G", "743G"},
    {"PocketBook InkPad 4 (PB743G)", "743G"},
    {"743g", "743G"},
    {"743G", "743G"},
    {"632", "632"},
    {"PocketBook 634", "634"},
    {"PocketBook Era (PB700)", "700"},
    {"Touch HD 3 (PB632) rev (PB700)", "632"},  // the first "(PB" decides
    {"X (PB 7 0 0 )", "700"},
    {"\tPocket Book\v\f\r\n632", "632"},  // blanks go before the prefix is dropped
    {"PocketBookPB632", "632"},
    {"pb632", nullptr},                   // "PB" is case-sensitive
    {"pocketbook 632", nullptr},
    {"PocketBook PocketBook 700", nullptr},
    {"PBPB632", nullptr},
    {"(PB632", nullptr},                  // no closing parenthesis: the whole text counts
    {"InkPad 4 (743G)", nullptr},
    {"7 4 3 g", "743G"},
    {"743GX", nullptr},
    {"633", nullptr},
    {"", nullptr},
};

TEST(ReaderModel, ModelTextsReduceToTableCodes)
{
    for (const ModelCase& c : kModels) {
        const qg::ReaderModel* entry = qg::find_reader_model(c.text);
        if (c.code == nullptr)
            EXPECT_EQ(entry, nullptr) << '"' << c.text << '"';
        else if (entry == nullptr)
            ADD_FAILURE() << "no reader for \"" << c.text << '"';
        else
            EXPECT_STREQ(entry->model_code, c.code) << c.text;
    }
    EXPECT_EQ(qg::find_reader_model(nullptr), nullptr);
}

TEST(ReaderModel, TableInOrder)
{
    auto table = qg::reader_models();
    // A fatal check, since the loop below indexes the four expected rows by the table's own size.
    ASSERT_EQ(table.size(), 4u);
    const char* expected[][2] = {{"632", "Touch HD 3"}, {"634", "Verse Pro"}, {"700", "Era"}, {"743G", "InkPad 4"}};
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_STREQ(table[i].model_code, expected[i][0]);
        EXPECT_STREQ(table[i].reader, expected[i][1]);
        EXPECT_EQ(table[i].min_firmware_api, 610u);
    }
}

TEST(ReaderModel, ModelTextLimitIs127Characters)
{
    // 123 blanks and 4 code characters make 127. The blanks would be dropped from the code, yet
    // they count towards the limit, so one more blank is enough to lose the match.
    std::string fits = std::string(123, ' ') + "743G";
    EXPECT_NE(qg::find_reader_model(fits.c_str()), nullptr);
    EXPECT_EQ(qg::find_reader_model((" " + fits).c_str()), nullptr);
}

TEST(ReaderModel, SupportNeedsKnownModelAndFirmware610)
{
    // The model and the firmware are judged separately: each of the refused calls below spoils one
    // argument and keeps the other good.
    EXPECT_TRUE(qg::reader_supported("PB743G", "U743.6.10.1"));
    EXPECT_TRUE(qg::reader_supported("Era (PB700)", "U700.7.1.1"));
    EXPECT_FALSE(qg::reader_supported("PB743G", "U743.6.8.2390"));
    EXPECT_FALSE(qg::reader_supported("PB633", "U743.6.10.1"));
    EXPECT_FALSE(qg::reader_supported(nullptr, "U743.6.10.1"));
    EXPECT_FALSE(qg::reader_supported("PB743G", nullptr));
}

}  // namespace
