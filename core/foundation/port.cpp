#include "foundation/port.hpp"

#include "foundation/report.hpp"

#include <cerrno>
#include <cstdlib>

namespace qg {

int parse_port(const char* text, std::uint32_t* port)
{
    // strtoul alone would also accept leading spaces and a sign, so "+2222" has to be stopped
    // here.
    for (const char* p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9')
            return report_error("invalid port: %s", text);

    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // An empty text passes the loop above and is refused here.
    if (errno == ERANGE || *text == '\0' || *end != '\0' || value < 1024 || value > 65535)
        return report_error("invalid unprivileged port: %s", text);
    *port = static_cast<std::uint32_t>(value);
    return 0;
}

}  // namespace qg
