#pragma once

#include "framebuffer.hpp"

#include <string>

namespace inkemu {

// Writes fb as an 8-bit grey PNG. On failure returns false with the reason.
bool write_png(const std::string& path, const Framebuffer& fb, std::string& error);

}  // namespace inkemu
