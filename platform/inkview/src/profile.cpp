/*
 * Holds the table of emulated readers and turns a comma-separated list into a Faults record.
 * Pointers and spans handed out refer to the constant table and stay valid for the whole run.
 */
#include "profile.hpp"

#include <array>
#include <charconv>

namespace inkemu {

namespace {

// Current PocketBook readers with their panels' real resolutions. The model
// and firmware texts come in the forms the firmware reports them.
constexpr std::array<Profile, 4> kProfiles = {{
    {"verse-pro", "PocketBook Verse Pro (PB634)", "U634.6.10.1142", 1072, 1448, 84, 12, 12, 1, 60},
    {"touch-hd3", "PocketBook 632", "U632.6.11.0923", 1072, 1448, 84, 12, 12, 1, 60},
    {"era", "PB700", "U700.6.11.0517", 1264, 1680, 96, 14, 14, 1, 68},
    {"inkpad4", "PocketBook InkPad 4 (PB743G)", "U743G.6.11.1034", 1404, 1872, 104, 16, 16, 1, 76},
}};

// The number must fill the whole text: "2x", an empty text and a value too large for int all fail.
// After a failure value may still have changed, as "2x" stores 2.
bool parse_int(std::string_view text, int& value)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::span<const Profile> profiles() { return kProfiles; }

// The comparison is exact, including case; an unknown name gives null, with no fallback to the
// default.
const Profile* find_profile(std::string_view name)
{
    for (const Profile& p : kProfiles)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Adds to faults without resetting it. Items before a bad one stay applied when this returns
// false, and a repeated word with a value overwrites the earlier one.
bool parse_faults(std::string_view text, Faults& faults, std::string& error)
{
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // Doubled and trailing commas are allowed.
        if (item.empty())
            continue;
        std::size_t equals = item.find('=');
        std::string_view word = item.substr(0, equals);
        std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
        // The order of the tests matters for font-fail: an empty value is caught first and means
        // -1, then "font-fail=2" gives 2, while 0 and negative numbers are refused. A bitmap word
        // without a name matches nothing and ends as unknown.
        bool ok = true;
        if (word == "missing-bitmap" && !value.empty())
            faults.missing_bitmap = value;
        else if (word == "tall-bitmap" && !value.empty())
            faults.tall_bitmap = value;
        else if (word == "negative-indent" && value == "left")
            faults.negative_left_indent = true;
        else if (word == "negative-indent" && value == "right")
            faults.negative_right_indent = true;
        else if (word == "font-fail" && value.empty())
            faults.font_failure = -1;
        else if (word == "font-fail")
            ok = parse_int(value, faults.font_failure) && faults.font_failure > 0;
        else if (word == "unsupported-model" && value.empty())
            faults.unsupported_model = true;
        else if (word == "unsupported-firmware" && value.empty())
            faults.unsupported_firmware = true;
        else
            ok = false;
        if (!ok) {
            error = "unknown fault \"" + std::string(item) + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace inkemu
