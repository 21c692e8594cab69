#pragma once

#include <cstddef>

namespace qg {

inline constexpr long kSmallFileLimit = 1048576;

// Writes all bytes, retrying interrupted writes and continuing short ones;
// false on an error or a write of 0 bytes. Reports nothing.
bool write_all(int fd, const void* data, std::size_t length);

// Reads one line from fd into buffer, waiting at most wait_ms for each
// piece: its length without the line feed, or -1 when the peer closed, fell
// silent or sent more than size bytes first.
long read_line(int fd, char* buffer, std::size_t size, int wait_ms);

// Copies a regular file of at most 1 MiB, opened without following a final
// symbolic link, into a new private file. The destination never survives a
// failure that happened after it was opened.
int copy_small_file(const char* source, const char* destination, bool require_data);

}  // namespace qg
