#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qg::mdns {

// The services one announcement publishes: each running server's port (0:
// not running) and what file managers read from its TXT record.
struct Services {
    std::uint16_t ssh_port = 0;
    std::string ssh_user;   // the login account, "u=" (empty: none)
    std::string sftp_path;  // the folder an SFTP client opens, "path=" (empty: none)
    std::uint16_t ftp_port = 0;
    std::string ftp_path;   // the folder an FTP login starts in, "path="
    std::string ftp_user;   // the account of a password login, "u=" (empty: anonymous)
    std::uint16_t web_port = 0;  // the browser page, "path=/"

    bool operator==(const Services&) const = default;
};

// What one run of the announcer publishes: the host name, where the servers
// listen, and the services.
struct Announcement {
    std::string host;          // one DNS label, "quillgate-XXXX"
    std::string bind_address;  // dotted IPv4; "0.0.0.0" is every interface
    Services services;
    // Where the host name in force is kept, "NAME.local\n", while it is
    // announced (empty: nowhere). A collision may have changed it.
    std::string name_file;
    // A file whose replacement gives a new set of services, one word of the
    // service options a line (empty: the set never changes).
    std::string services_file;
};

// "quillgate mdns-announcer --host LABEL --bind ADDRESS SERVICES
// [--name-file PATH] [--services-file PATH]", where SERVICES are
// "[--ssh PORT [--ssh-user NAME] [--sftp-path PATH]] [--ftp PORT PATH
// [--ftp-user NAME]] [--web PORT]"; complains and returns -1 on anything else.
int parse_announcement(int argc, char** argv, Announcement& out);

// The service options alone, as the services file holds them.
int parse_services(const std::vector<std::string>& words, Services& out);

// True for a name a host may publish as its first label: letters, digits
// and inner hyphens, at most 63 bytes.
bool valid_host_label(const std::string& label);

// The name of the n-th choice (from 1) for base, one label: base itself,
// then "base-2", "base-3", ... Counting up a number base ends in instead
// would turn one reader's identifier into another's.
std::string numbered_name(const std::string& base, unsigned n);

}  // namespace qg::mdns
