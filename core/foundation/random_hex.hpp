#pragma once

#include <cstddef>

namespace qg {

// Fills out with 2 * bytes lower-case hex digits of fresh random bits and a
// terminating NUL; out holds 2 * bytes + 1 characters. False when the
// system gives no random bytes; reports nothing.
bool random_hex(char* out, std::size_t bytes);

}  // namespace qg
