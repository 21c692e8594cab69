#pragma once

namespace qg {

inline constexpr long kSmallFileLimit = 1048576;

// Copies a regular file of at most 1 MiB, opened without following a final
// symbolic link, into a new private file. The destination never survives a
// failure that happened after it was opened.
int copy_small_file(const char* source, const char* destination, bool require_data);

}  // namespace qg
