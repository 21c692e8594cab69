#pragma once

#include <span>
#include <string>
#include <string_view>

namespace inkemu {

// An emulated reader: what the platform reports and how big things are.
struct Profile {
    std::string_view name;
    std::string_view model;     // GetDeviceModel
    std::string_view firmware;  // GetSoftwareVersion
    int width;
    int height;
    int caption_height;
    int left_indent;
    int right_indent;
    int panel_type;
    int icon_size;  // the toolbar bitmaps are square
};

// The profiles known by name; the first is the default.
std::span<const Profile> profiles();
const Profile* find_profile(std::string_view name);

// Faults a test asks for, on top of the profile.
struct Faults {
    std::string missing_bitmap;  // GetResource finds no such bitmap
    std::string tall_bitmap;     // this bitmap is one pixel taller than the caption
    bool negative_left_indent = false;
    bool negative_right_indent = false;
    int font_failure = 0;  // 0 none, -1 every OpenFont, N the Nth call only
    bool unsupported_model = false;
    bool unsupported_firmware = false;
};

// Reads a comma-separated list such as "missing-bitmap=refresh,font-fail=2".
// Returns false and names the first word it does not know in error.
bool parse_faults(std::string_view text, Faults& faults, std::string& error);

// The texts a reader the application must refuse would report.
inline constexpr std::string_view kUnsupportedModel = "PocketBook 626 Plus";
inline constexpr std::string_view kUnsupportedFirmware = "U634.6.8.2390";

}  // namespace inkemu
