#pragma once

#include <cstddef>
#include <string_view>

namespace qg {

inline constexpr std::size_t kUpdateTextMax = 16384;
// The first token of every channel description.
inline constexpr std::string_view kChannelMagic = "QG-OTA-SHARED-1";

// A channel description that passed every check of parse_update_info.
struct UpdateInfo {
    char version[24];                  // offered version, valid by parse_version
    char checksum[65];                 // SHA-256 of the package, 64 lower-case hex digits
    char text[kUpdateTextMax + 1];     // the whole description as parsed
};

static_assert(offsetof(UpdateInfo, version) == 0);
static_assert(offsetof(UpdateInfo, checksum) == 24);
static_assert(offsetof(UpdateInfo, text) == 89);
static_assert(sizeof(UpdateInfo) == 16474);

// Checks a channel description against this build's platform and the
// reader (InkView model and firmware texts) it is meant for. Fills out only
// on success.
int parse_update_info(const char* text, const char* model, const char* firmware, UpdateInfo& out);
// The same for a text of known length; a NUL byte inside counts as a
// control byte.
int parse_update_info(std::string_view text, const char* model, const char* firmware, UpdateInfo& out);

}  // namespace qg
