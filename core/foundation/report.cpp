/*
 * Formats a failure message, keeps it in a global buffer shared by the whole process, and logs it
 * as one line.
 */
#include "foundation/report.hpp"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace qg {

char last_error[kErrorSize];

int report_error_v(const char* format, va_list args)
{
    std::vsnprintf(last_error, sizeof last_error, format, args);

    // One write keeps the line whole when several processes share the log.
    static constexpr char prefix[] = "quillgate: ";
    // Large enough for the longest message: 11 prefix characters, 511 of text and the newline make
    // 523 of 524 bytes.
    char line[sizeof prefix + kErrorSize];
    std::size_t length = sizeof prefix - 1;
    std::memcpy(line, prefix, length);
    std::size_t text = std::strlen(last_error);
    std::memcpy(line + length, last_error, text);
    length += text;
    line[length++] = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line, length);
    (void)ignored;
    return -1;
}

int report_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = report_error_v(format, args);
    va_end(args);
    return result;
}

}  // namespace qg
