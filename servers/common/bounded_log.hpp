#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qg::servers {

// A server's log lives in /tmp, which is memory on the reader, for as long
// as the session runs. Once it would pass kLogCap, the middle is cut: the
// first kLogHead bytes (how the server started) stay, a marker line follows,
// then the newest kLogKept bytes, leaving room for more before the next cut.
inline constexpr std::size_t kLogCap = 512 * 1024;
inline constexpr std::size_t kLogHead = 64 * 1024;
inline constexpr std::size_t kLogKept = 256 * 1024;
static_assert(kLogHead + kLogKept + 1024 < kLogCap);

inline constexpr std::string_view kLogCutMarker = "--- older lines cut here to keep this log under 512 KiB ---\n";

// Appends one whole line (ending in '\n') to the log on standard error.
// Every process of a server writes through here, so lines never interleave
// and a cut never loses a line another process is writing. A log that is
// not a regular file (a terminal, a pipe) is written as it is. The first
// call must come before the server forks or confines itself.
void write_log(std::string_view line);

// Formats prefix and then format with args into one line, cut at 1 KiB,
// and appends it as write_log does.
void write_log_line(std::string_view prefix, const char* format, va_list args);
// Appends each of lines, which have no line feed yet, and empties the list.
void write_log_lines(std::vector<std::string>& lines);

}  // namespace qg::servers
