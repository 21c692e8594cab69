/*
 * Decides whether a device can run the package, from the two texts it reports about itself. The
 * model text is reduced to a short code and looked up in a table; the firmware text is reduced to
 * one of three levels and compared with the minimum in that entry. Text that cannot be understood
 * counts as unsupported, never as a guess.
 */
#include "update/reader.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qg {

namespace {

constexpr std::array<ReaderModel, 4> kReaderModels = {{
    {"632", "Touch HD 3", 610},
    {"634", "Verse Pro", 610},
    {"700", "Era", 610},
    {"743G", "InkPad 4", 610},
}};

constexpr std::size_t kFirmwareTextMax = 256;
constexpr std::size_t kModelTextMax = 127;
constexpr std::size_t kFieldDigitsMax = 10;

// A run of 1 to 10 digits whose value fits in 32 unsigned bits.
bool parse_field(std::string_view field, std::uint64_t& value)
{
    // Ten digits reach at most 9999999999, which fits in 64 bits, so one range test after the loop
    // is enough.
    if (field.empty() || field.size() > kFieldDigitsMax)
        return false;
    value = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= UINT32_MAX;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::span<const ReaderModel> reader_models() { return kReaderModels; }

unsigned firmware_api(const char* firmware)
{
    if (firmware == nullptr)
        return 0;
    // Looking one character past the limit tells a text of the full length from one that is too
    // long, without reading further.
    std::size_t length = ::strnlen(firmware, kFirmwareTextMax + 1);
    if (length == 0 || length > kFirmwareTextMax)
        return 0;
    std::string_view text(firmware, length);

    // A model prefix may come before the last three dots; it is ignored.
    std::size_t last = text.rfind('.');
    if (last == std::string_view::npos || last == 0)
        return 0;
    std::size_t second = text.rfind('.', last - 1);
    if (second == std::string_view::npos || second == 0)
        return 0;
    std::size_t third = text.rfind('.', second - 1);
    // At least one character must stand before the third dot from the end.
    if (third == std::string_view::npos || third == 0)
        return 0;

    std::uint64_t major;
    std::uint64_t minor;
    std::uint64_t build;
    if (!parse_field(text.substr(third + 1, second - third - 1), major) ||
        !parse_field(text.substr(second + 1, last - second - 1), minor) ||
        !parse_field(text.substr(last + 1), build))
        return 0;
    // Keeps the level within 32 bits: 42949671 * 100 + 99 is 4294967199. A minor number above 99
    // would run into the major part.
    if (minor > 99 || major < 1 || major > 42949671)
        return 0;
    std::uint64_t level = 100 * major + minor;
    if (level > 610)
        return 611;
    return level == 610 ? 610 : 0;
}

const ReaderModel* find_reader_model(const char* model)
{
    if (model == nullptr)
        return nullptr;
    std::size_t length = ::strnlen(model, kModelTextMax + 1);
    if (length > kModelTextMax)
        return nullptr;
    std::string_view text(model, length);

    // "PocketBook InkPad 4 (PB743G)" names the model inside the parentheses.
    std::size_t open = text.find("(PB");
    if (open != std::string_view::npos) {
        std::size_t close = text.find(')', open + 3);
        // Drops both parentheses but keeps "PB", which is removed below: "(PB743G)" becomes
        // "PB743G" and then "743G".
        if (close != std::string_view::npos)
            text = text.substr(open + 1, close - open - 1);
    }

    // Text has at most 127 characters, so the copy fits. It gets no terminator; rest carries the
    // length.
    char code[kModelTextMax + 1];
    std::size_t used = 0;
    for (char c : text)
        if (!is_space(c))
            code[used++] = c;
    std::string_view rest(code, used);
    if (rest.starts_with("PocketBook"))
        rest.remove_prefix(10);
    if (rest.starts_with("PB"))
        rest.remove_prefix(2);
    // Points at the part of the buffer that rest views, so changing letters here changes what the
    // table comparison sees.
    char* upper = code + (rest.data() - code);
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (upper[i] >= 'a' && upper[i] <= 'z')
            upper[i] = static_cast<char>(upper[i] - 'a' + 'A');

    for (const ReaderModel& entry : kReaderModels)
        if (rest == entry.model_code)
            return &entry;
    return nullptr;
}

bool reader_supported(const char* model, const char* firmware)
{
    const ReaderModel* entry = find_reader_model(model);
    // Unknown firmware yields 0, which is below the minimum in each table entry.
    return entry != nullptr && firmware_api(firmware) >= entry->min_firmware_api;
}

}  // namespace qg
