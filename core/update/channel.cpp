/*
 * Parses a channel description, a text of tokens separated by blanks: the magic word, platform,
 * version and package checksum, then pairs of a reader model and its lowest firmware API.
 * parse_update_info splits the text into views, checks the four leading tokens and passes the
 * pairs to check_rules. The result is filled in only once a rule admits the reader.
 */
#include "update/channel.hpp"

#include "foundation/identity.hpp"
#include "foundation/report.hpp"
#include "update/reader.hpp"
#include "update/version.hpp"

#include <cstring>

namespace qg {

namespace {

// Four leading tokens and at most 129 rules of two tokens: 4 + 2 * 129 = 262. The minimum of 6 is
// the same four with a single rule.
constexpr std::size_t kTokensMax = 262;
constexpr std::size_t kTokensMin = 6;
constexpr std::size_t kChecksumDigits = 64;
constexpr std::size_t kModelCodeMax = 16;
constexpr std::size_t kApiDigitsMax = 4;
constexpr unsigned kApiMin = 610;

constexpr std::string_view kSeparators = " \t\r\n";

// True for empty text as well, so callers test the length separately.
bool all_of(std::string_view text, std::string_view allowed)
{
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

bool valid_version_token(std::string_view token)
{
    char version[kVersionTextMax + 1];
    if (token.size() > kVersionTextMax)
        return false;
    std::memcpy(version, token.data(), token.size());
    version[token.size()] = '\0';
    VersionNumber ignored;
    return parse_version(version, ignored);
}

template <std::size_t N>
void copy_field(char (&field)[N], std::string_view text)
{
    // There is no bounds check: the caller must have made sure that text is shorter than the
    // field.
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
}

// Checks the rules from the fifth token on; true when one admits the
// reader. Every rule is checked, so a bad one anywhere rejects the text.
int check_rules(const std::string_view* tokens, std::size_t count, const ReaderModel& reader,
                unsigned api, bool& compatible)
{
    compatible = false;
    for (std::size_t i = 4; i < count; i += 2) {
        std::string_view model = tokens[i];
        std::string_view minimum = tokens[i + 1];
        if (model.empty() || model.size() > kModelCodeMax ||
            !all_of(model, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") || minimum.empty() ||
            minimum.size() > kApiDigitsMax || !all_of(minimum, "0123456789"))
            return report_error("Invalid update compatibility rule.");
        // At most four digits were let through above, so the value stays within 9999 and cannot
        // overflow.
        unsigned value = 0;
        for (char c : minimum)
            value = value * 10 + static_cast<unsigned>(c - '0');
        if (value < kApiMin)
            return report_error("Invalid update firmware API.");
        for (std::size_t earlier = 4; earlier < i; earlier += 2)
            if (tokens[earlier] == model)
                return report_error("Duplicate update model.");
        // The loop goes on after a match, because a later rule may still be malformed or a
        // duplicate.
        if (model == reader.model_code && api >= value)
            compatible = true;
    }
    return 0;
}

}  // namespace

int parse_update_info(const char* text, const char* model, const char* firmware, UpdateInfo& out)
{
    // Counting stops one byte past the limit, enough for the size check to refuse a longer text
    // without reading all of it. A null text becomes an empty one, which is refused too.
    std::size_t length = text == nullptr ? 0 : ::strnlen(text, kUpdateTextMax + 1);
    return parse_update_info(std::string_view(text == nullptr ? "" : text, length), model, firmware, out);
}

int parse_update_info(std::string_view text, const char* model, const char* firmware, UpdateInfo& out)
{
    if (text.empty() || text.size() > kUpdateTextMax || !reader_supported(model, firmware))
        return report_error("Invalid update information or unsupported reader.");
    // The cast keeps bytes from 0x80 up from counting as negative, and so as control bytes, where
    // char is signed.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return report_error("Invalid update information.");

    // One more slot than allowed, so that a 263rd token is seen.
    std::string_view tokens[kTokensMax + 1];
    std::size_t count = 0;
    for (std::size_t at = text.find_first_not_of(kSeparators); at != std::string_view::npos;
         at = text.find_first_not_of(kSeparators, at)) {
        if (count == kTokensMax + 1)
            break;
        std::size_t end = text.find_first_of(kSeparators, at);
        if (end == std::string_view::npos)
            end = text.size();
        tokens[count++] = text.substr(at, end - at);
        at = end;
    }
    if (count > kTokensMax)
        return report_error("Update model registry is too large.");

    // The count is tested first, so the four leading tokens exist when they are read. It must be
    // even because the rules come in pairs.
    if (count < kTokensMin || count % 2 != 0 || tokens[0] != kChannelMagic || tokens[1] != program_platform() ||
        !valid_version_token(tokens[2]) || tokens[3].size() != kChecksumDigits ||
        !all_of(tokens[3], "0123456789abcdef"))
        return report_error("Invalid Quillgate update channel.");

    bool compatible = false;
    if (check_rules(tokens, count, *find_reader_model(model), firmware_api(firmware), compatible) != 0)
        return -1;
    if (!compatible)
        return report_error("No compatible update for this reader and firmware API.");

    // The tokens are views into text, so text must not lie inside out: this would clear it before
    // the copies are made.
    std::memset(&out, 0, sizeof out);
    copy_field(out.version, tokens[2]);
    copy_field(out.checksum, tokens[3]);
    copy_field(out.text, text);
    return 0;
}

}  // namespace qg
