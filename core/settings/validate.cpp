/*
 * Decides whether a Settings record is usable, without changing it. validate_settings runs after a
 * file is loaded and before one is saved, and reports the first rule that is broken. Fields are
 * checked one by one before the ports are compared with each other, and a text field is tested for
 * its terminator before a string function reads it.
 */
#include "settings/settings.hpp"

#include "foundation/report.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <string_view>

namespace qg {

namespace {

// A text field that fills its whole width has no terminator; such a record
// (it may have come over the control socket) is never valid.
template <std::size_t N>
bool terminated(const char (&field)[N])
{
    return std::memchr(field, '\0', N) != nullptr;
}

bool port_in_range(std::uint32_t port) { return port >= 1024 && port <= 65535; }

bool absolute_single_line(const char* path)
{
    return path[0] == '/' && std::strpbrk(path, "\r\n") == nullptr;
}

bool within(std::uint32_t port, std::uint32_t first, std::uint32_t last)
{
    return port >= first && port <= last;
}

}  // namespace

bool valid_ipv4(const char* text)
{
    in_addr address;
    // inet_pton returns 1 only for a complete dotted address; malformed text gives 0.
    return ::inet_pton(AF_INET, text, &address) == 1;
}

bool loopback_ipv4(const char* text)
{
    in_addr address;
    return ::inet_pton(AF_INET, text, &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

int validate_settings(const Settings& s)
{
    if (!port_in_range(s.ssh_port) || !port_in_range(s.ftp_port) || !port_in_range(s.web_port) ||
        !port_in_range(s.pasv_min) || !port_in_range(s.pasv_max))
        return report_error("ports must be between 1024 and 65535");
    if (!terminated(s.bind_address) || !valid_ipv4(s.bind_address))
        return report_error("invalid bind address");
    // An enum field of a received record can hold any 32-bit number, so the raw values are
    // compared with the highest enumerator.
    if (static_cast<std::uint32_t>(s.auth) > 2 || static_cast<std::uint32_t>(s.ftp_auth) > 1)
        return report_error("invalid access type");
    if (s.mdns > 1)
        return report_error("invalid mdns setting");
    if (static_cast<std::uint32_t>(s.library_refresh) > 1)
        return report_error("invalid library_refresh setting");
    if (!terminated(s.state_dir) || !terminated(s.ftp_root) || !absolute_single_line(s.state_dir) ||
        !absolute_single_line(s.ftp_root))
        return report_error("directories must be absolute paths without newlines");
    if (!terminated(s.ftp_user) || s.ftp_user[0] == '\0' || std::strpbrk(s.ftp_user, "\r\n=") != nullptr)
        return report_error("invalid FTP account");
    // Both ends of the passive range count as taken: with 50000 to 50009, a service port of 50009
    // is refused and 50010 is accepted. Equal ends are allowed and give a range of one port.
    if (s.ssh_port == s.ftp_port || s.web_port == s.ssh_port || s.web_port == s.ftp_port ||
        s.pasv_min > s.pasv_max || within(s.ssh_port, s.pasv_min, s.pasv_max) ||
        within(s.ftp_port, s.pasv_min, s.pasv_max) || within(s.web_port, s.pasv_min, s.pasv_max))
        return report_error("service and passive ports must not overlap");
    return 0;
}

}  // namespace qg
