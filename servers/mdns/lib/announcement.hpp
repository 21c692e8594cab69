#pragma once

#include <cstdint>
#include <string>

namespace qg::mdns {

// What one run of the announcer publishes: the host name, where the servers
// listen, and each running server's port (0: not running).
struct Announcement {
    std::string host;          // one DNS label, "quillgate-XXXX"
    std::string bind_address;  // dotted IPv4; "0.0.0.0" is every interface
    std::uint16_t ssh_port = 0;
    std::uint16_t ftp_port = 0;
    std::string ftp_path;  // the folder an FTP login starts in, for "path="
    // Where the host name in force is kept, "NAME.local\n", while it is
    // announced (empty: nowhere). A collision may have changed it.
    std::string name_file;
};

// "quillgate mdns-announcer --host LABEL --bind ADDRESS [--ssh PORT] [--ftp PORT PATH]
// [--name-file PATH]";
// complains and returns -1 on anything else.
int parse_announcement(int argc, char** argv, Announcement& out);

// True for a name a host may publish as its first label: letters, digits
// and inner hyphens, at most 63 bytes.
bool valid_host_label(const std::string& label);

}  // namespace qg::mdns
