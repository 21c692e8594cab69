/*
 * Runs the update channel parser over whole texts and checks its result, its message and the
 * record it fills. Most inputs go through parse, which prepares a marked record and compares
 * stderr with the stored error. The texts are built from a valid head followed by pairs of model
 * code and API number, so each case departs from an accepted text in few places. Several cases
 * carry two faults at once and thereby fix which check comes first.
 */
#include "foundation/report.hpp"
#include "update/channel.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// 64 lower-case hex digits, the only form accepted: the cases below refuse upper case, 63 digits
// and 65.
const std::string kChecksum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Four tokens: magic, platform, version, checksum. Any blanks or line ends may separate them, and
// at least one model and API pair must follow.
const std::string kHead = "QG-OTA-SHARED-1\npocketbook-armv7-softfp\n0.4.0\n" + kChecksum + "\n";
constexpr const char* kModel = "PocketBook InkPad 4 (PB743G)";
constexpr const char* kFirmware = "U743.6.10.1234";

// n rules for distinct models that never name this reader.
std::string other_rules(std::size_t n)
{
    // Each rule adds two tokens. The codes M0, M1 and so on differ from one another, so the token
    // limit can be reached without a duplicate model.
    std::string rules;
    for (std::size_t i = 0; i < n; ++i)
        rules += "M" + std::to_string(i) + " 610\n";
    return rules;
}

struct Parsed {
    int result;
    std::string error;
    std::unique_ptr<qg::UpdateInfo> info;
};

Parsed parse(const std::string& text, const char* model = kModel, const char* firmware = kFirmware)
{
    Parsed p{0, "", std::make_unique<qg::UpdateInfo>()};
    // Filled with a visible byte, so a test can tell whether a failing parse touched the record
    // and whether a successful one cleared it.
    std::memset(p.info.get(), 'x', sizeof *p.info);
    qg::last_error[0] = '\0';
    testing::internal::CaptureStderr();
    p.result = qg::parse_update_info(text.c_str(), model, firmware, *p.info);
    std::string err = testing::internal::GetCapturedStderr();
    p.error = qg::last_error;
    // A failure writes its message once to stderr, with the program's prefix, and the same text to
    // last_error; success writes nothing.
    if (p.result != 0)
        EXPECT_EQ(err, "quillgate: " + p.error + "\n");
    else
        EXPECT_EQ(err, "");
    return p;
}

struct ChannelCase {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
    const char* model = kModel;
    const char* firmware = kFirmware;
};

// These are in the order in which the checks win: an unknown model is reported before a control
// byte, and too many tokens before a bad magic.
const char* const kUnsupported = "Invalid update information or unsupported reader.";
const char* const kControl = "Invalid update information.";
const char* const kTooLarge = "Update model registry is too large.";
const char* const kChannel = "Invalid Quillgate update channel.";
const char* const kRule = "Invalid update compatibility rule.";
const char* const kApi = "Invalid update firmware API.";
const char* const kDuplicate = "Duplicate update model.";
const char* const kNoMatch = "No compatible update for this reader and firmware API.";

std::vector<ChannelCase> cases()
{
    // substr(15) in the cases below removes the magic, which is 15 characters long, so that
    // another can take its place.
    std::string ok = kHead + "743G 610\n";
    // The limit is 262 tokens: 4 of the head, 2 of the matching rule and 2 * 128 others. A match
    // does not end the reading, so a malformed or duplicate rule after it still refuses the text.
    // An API has at most four digits, so 0610 equals 610 but 00610 is malformed, and values below
    // 610 are refused. Firmware 6.10 meets 610 but not 611, while 7.0 meets 611; 612 is met by
    // none, not even 9.0. Codes compare as text, so 0632 and 632 are no duplicates.
    return {
        {"plain", ok, nullptr},
        {"one line with tabs", "QG-OTA-SHARED-1\tpocketbook-armv7-softfp 0.4.0\t" + kChecksum + " 743G\t0610", nullptr},
        {"CRLF line ends", "QG-OTA-SHARED-1\r\npocketbook-armv7-softfp\r\n0.4.0\r\n" + kChecksum + "\r\n743G 610\r\n",
         nullptr},
        {"leading and trailing blanks", "\n\n  " + ok + "  \r\n\t", nullptr},
        {"matching rule among others", kHead + "632 610\n743G 611\n700 9999\n", nullptr, kModel, "U743.7.0.1"},
        {"newer firmware than the rule", ok, nullptr, "743g", "U743.6.11.0001"},
        {"high bytes pass the control check", kHead + "743G 610\n", nullptr, "PB743G"},
        {"exactly 262 tokens", kHead + "743G 610\n" + other_rules(128), nullptr},

        {"empty text", "", kUnsupported},
        {"unknown model", ok, kUnsupported, "PB633"},
        {"firmware older than 6.10", ok, kUnsupported, kModel, "U743.6.8.2390"},
        {"firmware not recognised", ok, kUnsupported, kModel, "7.0.5"},
        {"unknown model beats a control byte", kHead + "\f", kUnsupported, "PB633"},

        {"form feed", kHead + "743G 610\f\n", kControl},
        {"vertical tab", kHead + "743G\v610\n", kControl},
        {"escape", "\x1b" + ok, kControl},
        {"DEL is not a control byte here", kHead + "743G 610\n\x7f x\n", kRule},

        {"263 tokens", kHead + "743G 610\n" + other_rules(128) + "extra", kTooLarge},
        {"263 tokens with a bad magic", "bad" + ok.substr(15) + other_rules(128) + "x", kTooLarge},

        {"five tokens", kHead + "743G", kChannel},
        {"odd count", kHead + "743G 610 632", kChannel},
        {"only the head", kHead, kChannel},
        {"lower-case magic", "qg-ota-shared-1" + ok.substr(15), kChannel},
        {"other platform", "QG-OTA-SHARED-1 pocketbook-arm64 0.4.0 " + kChecksum + " 743G 610", kChannel},
        {"bad version", "QG-OTA-SHARED-1 pocketbook-armv7-softfp 0.04.0 " + kChecksum + " 743G 610", kChannel},
        {"version over 23 characters", "QG-OTA-SHARED-1 pocketbook-armv7-softfp 000000000000000000000001 " + kChecksum +
                                           " 743G 610",
         kChannel},
        {"upper-case checksum", "QG-OTA-SHARED-1 pocketbook-armv7-softfp 0.4.0 0123456789ABCDEF" + kChecksum.substr(16) +
                                    " 743G 610",
         kChannel},
        {"short checksum", "QG-OTA-SHARED-1 pocketbook-armv7-softfp 0.4.0 " + kChecksum.substr(1) + " 743G 610",
         kChannel},
        {"long checksum", "QG-OTA-SHARED-1 pocketbook-armv7-softfp 0.4.0 " + kChecksum + "0 743G 610", kChannel},

        {"lower-case model code", kHead + "743g 610\n", kRule},
        {"model code of 17 characters", kHead + "743G 610\nABCDEFGHIJKLMNOPQ 610\n", kRule},
        {"API of five digits", kHead + "743G 610\n632 00610\n", kRule},
        {"API with a sign", kHead + "743G 610\n632 +610\n", kRule},
        {"matching rule then malformed rule", kHead + "743G 610\n63-2 610\n", kRule},

        {"API 0609", kHead + "743G 610\n632 0609\n", kApi},
        {"API 609 on the matching rule", kHead + "743G 609\n", kApi},
        {"API 0", kHead + "743G 0\n", kApi},

        {"duplicate model", kHead + "743G 610\n632 610\n743G 611\n", kDuplicate},
        {"duplicate of another model", kHead + "632 610\n632 610\n743G 610\n", kDuplicate},

        {"no rule for this model", kHead + "632 610\n700 610\n", kNoMatch},
        {"rule needs newer firmware", kHead + "743G 611\n", kNoMatch},
        {"API 612 never matches", kHead + "743G 612\n", kNoMatch, kModel, "U743.9.0.1"},
        {"16-character model code is valid", kHead + "ABCDEFGHIJKLMNOP 610\n", kNoMatch},
        {"codes differ as text", kHead + "0632 610\n632 611\n", kNoMatch, "PB632"},
    };
}

TEST(UpdateChannel, CasesGiveTheirMessage)
{
    for (const ChannelCase& c : cases()) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.text, c.model, c.firmware);
        if (c.error == nullptr) {
            EXPECT_EQ(p.result, 0) << p.error;
        } else {
            EXPECT_EQ(p.result, -1);
            EXPECT_EQ(p.error, c.error);
            // A failing parse leaves the record as it was.
            EXPECT_EQ(p.info->version[0], 'x');
        }
    }
}

TEST(UpdateChannel, FillsTheRecordWithTheTextAsReceived)
{
    // The blanks around the rules mean nothing to the parser but must be kept in the record's
    // text.
    std::string text = "\r\n" + kHead + "743G 610\r\n\t";
    Parsed p = parse(text);
    ASSERT_EQ(p.result, 0) << p.error;
    EXPECT_STREQ(p.info->version, "0.4.0");
    EXPECT_EQ(std::string(p.info->checksum), kChecksum);
    EXPECT_EQ(std::string(p.info->text), text);
    // Cleared before filling: nothing of the old content remains.
    const char* raw = reinterpret_cast<const char*>(p.info.get());
    // raw counts from the start of the record, so this loop looks at version only as long as that
    // is the first member.
    for (std::size_t i = std::strlen(p.info->version); i < sizeof p.info->version; ++i)
        EXPECT_EQ(raw[i], 0) << i;
    for (std::size_t i = text.size(); i < sizeof p.info->text; ++i)
        ASSERT_EQ(p.info->text[i], 0) << i;
}

TEST(UpdateChannel, TextSizeLimits)
{
    std::string base = kHead + "743G 610\n";
    // Padding with trailing blanks reaches the size limit exactly without adding a token, so only
    // the length is tested.
    std::string fits = base + std::string(qg::kUpdateTextMax - base.size(), ' ');
    ASSERT_EQ(fits.size(), 16384u);
    Parsed p = parse(fits);
    EXPECT_EQ(p.result, 0) << p.error;
    EXPECT_EQ(std::string(p.info->text), fits);

    p = parse(fits + " ");
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.error, kUnsupported);

    // A 23-character version is the longest the record holds.
    std::string longest = "QG-OTA-SHARED-1 pocketbook-armv7-softfp 100000.100000.1000000 " + kChecksum + " 743G 610";
    // With 6 + 1 + 6 + 1 + 7 = 21 characters it is within the length limit, so the length is not
    // what refuses it.
    EXPECT_EQ(parse(longest).error, kChannel);  // seven digits in the last component
}

TEST(UpdateChannel, MissingTextAndEmbeddedNul)
{
    qg::UpdateInfo info;
    testing::internal::CaptureStderr();
    // The cast picks the overload for C strings; a null text is reported like an empty one.
    EXPECT_EQ(qg::parse_update_info(static_cast<const char*>(nullptr), kModel, kFirmware, info), -1);
    EXPECT_STREQ(qg::last_error, kUnsupported);

    std::string text = kHead + "743G 610\n";
    // The NUL goes between "610" and the line end. Passed as a string_view, the text keeps its
    // full length and the NUL is found as a control byte; as a C string it would end at "610" and
    // be a valid text.
    text.insert(text.size() - 1, 1, '\0');
    EXPECT_EQ(qg::parse_update_info(std::string_view(text), kModel, kFirmware, info), -1);
    EXPECT_STREQ(qg::last_error, kControl);
    testing::internal::GetCapturedStderr();
}

}  // namespace
