#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace inkemu {

// The theme's toolbar pictures, drawn here rather than taken from any
// firmware: black anti-aliased strokes on white, width x height grey levels.
// Empty for a name the theme does not have.
std::vector<std::uint8_t> draw_icon(std::string_view name, int width, int height);

}  // namespace inkemu
