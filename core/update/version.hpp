#pragma once

namespace qg {

// major.minor.patch; each component 1 to 6 digits without a leading zero
// (except "0" itself), the whole text at most 23 characters.
struct VersionNumber {
    unsigned major;
    unsigned minor;
    unsigned patch;
};

inline constexpr unsigned kVersionTextMax = 23;

bool parse_version(const char* text, VersionNumber& out);

// True only when both texts are versions and candidate is strictly greater.
bool version_is_newer(const char* candidate, const char* reference);

}  // namespace qg
