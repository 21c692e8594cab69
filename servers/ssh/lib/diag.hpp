#pragma once

#include <string>
#include <string_view>

namespace qg::ssh {

// The name that prefixes every message: "dropbear" or "dropbearkey".
void set_program_name(const char* name);

// Writes "NAME: TEXT\n" to standard error and returns -1, so a failing
// routine can end with `return complain(...)`.
[[gnu::format(printf, 1, 2)]] int complain(const char* format, ...);

// One log line on standard error: time, "NAME[PID]: ", the text. Written
// whole, so lines of concurrent connections never interleave, and kept
// under the log's cap (bounded_log.hpp).
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

// Text from the network made safe for a log line: bytes outside printable
// ASCII become \xHH, and the text is cut at 64 bytes.
std::string printable(std::string_view text);

}  // namespace qg::ssh
