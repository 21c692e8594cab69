#include "announcement.hpp"

#include "foundation/paths.hpp"
#include "foundation/port.hpp"
#include "foundation/report.hpp"
#include "settings/settings.hpp"

#include <cstring>
#include <string_view>

namespace qg::mdns {

namespace {

bool alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int port_value(const char* text, std::uint16_t& port)
{
    std::uint32_t value = 0;
    if (parse_port(text, &value) != 0)
        return -1;
    port = static_cast<std::uint16_t>(value);
    return 0;
}

}  // namespace

bool valid_host_label(const std::string& label)
{
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (char c : label)
        if (!alphanumeric(c) && c != '-')
            return false;
    return true;
}

int parse_announcement(int argc, char** argv, Announcement& out)
{
    out = Announcement{};
    bool bind_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        int values = option == "--ftp" ? 2 : 1;
        if (i + values >= argc)
            return report_error("option %s needs %s", argv[i], values == 2 ? "a port and a path" : "a value");
        const char* value = argv[i + 1];
        if (option == "--host") {
            out.host = value;
            if (!valid_host_label(out.host))
                return report_error("invalid host name: %s", value);
        } else if (option == "--bind") {
            if (!valid_ipv4(value))
                return report_error("invalid bind address: %s", value);
            out.bind_address = value;
            bind_given = true;
        } else if (option == "--ssh") {
            if (port_value(value, out.ssh_port) != 0)
                return -1;
        } else if (option == "--ftp") {
            if (port_value(value, out.ftp_port) != 0)
                return -1;
            out.ftp_path = argv[i + 2];
            if (out.ftp_path.empty() || out.ftp_path.front() != '/')
                return report_error("invalid FTP path: %s", argv[i + 2]);
        } else if (option == "--name-file") {
            out.name_file = value;
            if (out.name_file.front() != '/' || out.name_file.size() >= kPathSize - 8)
                return report_error("invalid name file: %s", value);
        } else {
            return report_error("unknown option: %s", argv[i]);
        }
        i += values;
    }
    if (out.host.empty() || !bind_given)
        return report_error("usage: quillgate mdns-announcer --host NAME --bind ADDRESS [--ssh PORT] [--ftp PORT PATH] "
                            "[--name-file PATH]");
    if (out.ssh_port == 0 && out.ftp_port == 0)
        return report_error("nothing to announce: no --ssh or --ftp");
    return 0;
}

}  // namespace qg::mdns
