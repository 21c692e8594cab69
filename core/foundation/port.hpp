#pragma once

#include <cstdint>

namespace qg {

// Accepts a decimal TCP port from 1024 to 65535 written with digits only.
int parse_port(const char* text, std::uint32_t* port);

}  // namespace qg
