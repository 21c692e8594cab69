/*
 * Turns the command line into an Options by reading it as pairs of flag and value, then checks
 * that the required ones were given. Errors are reported at the first one found, and out may be
 * partly filled by then. A flag given twice keeps its last value.
 */
#include "options.hpp"

#include "foundation/report.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qg::web {

namespace {

constexpr char kUsage[] =
    "usage: quillgate web-server --address ADDRESS --port PORT --top FOLDER --access SOCKET [--user ACCOUNT]";

// strtoul would accept leading blanks and a sign, so the first character must be a digit, which
// also refuses an empty text. "80x" fails on the rest, and an overflow yields ULONG_MAX, which is
// above high. out changes only on success.
bool parse_number(const char* text, unsigned low, unsigned high, unsigned& out)
{
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || value < low || value > high)
        return false;
    out = static_cast<unsigned>(value);
    return true;
}

}  // namespace

int parse_options(int argc, char** argv, Options& out)
{
    for (int i = 1; i < argc; i += 2) {
        std::string_view flag = argv[i];
        if (i + 1 >= argc)
            return report_error("%.*s needs a value\n%s", static_cast<int>(flag.size()), flag.data(), kUsage);
        const char* value = argv[i + 1];
        if (flag == "--address")
            out.address = value;
        else if (flag == "--port") {
            if (!parse_number(value, 1, 65535, out.port))
                return report_error("--port must be 1 to 65535, not %s", value);
        } else if (flag == "--top")
            out.top = value;
        else if (flag == "--access")
            out.access = value;
        else if (flag == "--user")
            out.user = value;
        else if (flag == "--idle-seconds") {
            if (!parse_number(value, 1, 3600, out.idle_seconds))
                return report_error("--idle-seconds must be 1 to 3600, not %s", value);
        } else
            return report_error("unknown option %.*s\n%s", static_cast<int>(flag.size()), flag.data(), kUsage);
    }
    // Port 0 can only mean that --port was not given, since parse_number refuses it.
    if (out.address.empty() || out.port == 0 || out.top.empty() || out.access.empty())
        return report_error("%s", kUsage);
    in_addr ignored;
    // open_listener converts this address again without checking the result, so it relies on this
    // test.
    if (::inet_pton(AF_INET, out.address.c_str(), &ignored) != 1)
        return report_error("--address must be an IPv4 address, not %s", out.address.c_str());
    return 0;
}

}  // namespace qg::web
