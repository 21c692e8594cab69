#pragma once

#include <cstdarg>
#include <cstddef>

namespace qg {

inline constexpr std::size_t kErrorSize = 512;

// Text of the most recent failure; always NUL-terminated, empty at start.
extern char last_error[kErrorSize];

// Formats into last_error (cut to fit), writes "quillgate: TEXT\n" to
// standard error and returns -1, so a failing routine can end with
// `return report_error(...)`.
[[gnu::format(printf, 1, 2)]] int report_error(const char* format, ...);
int report_error_v(const char* format, va_list args);

}  // namespace qg
