/*
 * Parses three-part version texts into numbers and compares them, so that 1.10.0 ranks above
 * 1.9.9.
 */
#include "update/version.hpp"

#include <cstring>
#include <tuple>

namespace qg {

namespace {

constexpr unsigned kComponentDigits = 6;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one component at text; advances text past its digits.
bool parse_component(const char*& text, unsigned& value)
{
    if (!is_digit(*text))
        return false;
    const char* start = text;
    value = 0;
    while (is_digit(*text)) {
        // A seventh digit is refused before it is added, so value never exceeds 999999 and cannot
        // overflow.
        if (static_cast<unsigned>(text - start) == kComponentDigits)
            return false;
        value = value * 10 + static_cast<unsigned>(*text - '0');
        ++text;
    }
    // "0" passes with its single digit, while "01" is refused.
    return !(text - start > 1 && *start == '0');
}

}  // namespace

bool parse_version(const char* text, VersionNumber& out)
{
    if (text == nullptr || *text == '\0' || ::strnlen(text, kVersionTextMax + 1) > kVersionTextMax)
        return false;
    // Filled locally first, so out stays untouched when a later component fails.
    VersionNumber parsed{};
    unsigned* components[] = {&parsed.major, &parsed.minor, &parsed.patch};
    for (int i = 0; i < 3; ++i) {
        if (!parse_component(text, *components[i]))
            return false;
        if (i < 2 && *text++ != '.')
            return false;
    }
    // Trailing text such as the "-beta" of "1.2.3-beta" makes the whole version invalid.
    if (*text != '\0')
        return false;
    out = parsed;
    return true;
}

bool version_is_newer(const char* candidate, const char* reference)
{
    VersionNumber a;
    VersionNumber b;
    if (!parse_version(candidate, a) || !parse_version(reference, b))
        return false;
    // Tuples compare from left to right, so minor counts only when major is equal, and patch only
    // when both are.
    return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
}

}  // namespace qg
