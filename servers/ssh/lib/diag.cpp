#include "diag.hpp"

#include "bounded_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace qg::ssh {

namespace {

const char* program_name = "dropbear";

}  // namespace

void set_program_name(const char* name)
{
    // Only the pointer is kept, so the string must outlive every later message.
    program_name = name;
}

int complain(const char* format, ...)
{
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s: ", program_name);
    va_list args;
    va_start(args, format);
    qg::servers::write_log_line(prefix, format, args);
    va_end(args);
    return -1;
}

void log_line(const char* format, ...)
{
    char prefix[128];
    std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    std::size_t head = std::strftime(prefix, sizeof prefix, "%Y-%m-%d %H:%M:%S ", &local);
    std::snprintf(prefix + head, sizeof prefix - head, "%s[%ld]: ", program_name, static_cast<long>(::getpid()));
    va_list args;
    va_start(args, format);
    qg::servers::write_log_line(prefix, format, args);
    va_end(args);
}

std::string printable(std::string_view text)
{
    static constexpr std::size_t kLimit = 64;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kLimit; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Backslash is escaped too, so a literal \x0a in the input differs from an escaped
        // newline.
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    if (text.size() > kLimit)
        out += "...";
    return out;
}

}  // namespace qg::ssh
