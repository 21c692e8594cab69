#pragma once

#include <cstddef>

namespace qg {

// Creates path exclusively (never through a symbolic link) with mode 0600,
// writes all bytes and flushes them to storage before closing.
int write_update_file(const char* path, const void* bytes, std::size_t length);

}  // namespace qg
