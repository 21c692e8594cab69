#pragma once

#include <string>
#include <sys/socket.h>

namespace qg::ssh {

// An address as the log and the environment show it: an IPv4 address
// reached over IPv6 shows as plain IPv4.
struct SocketAddress {
    std::string ip;  // "?" when the family is unknown
    unsigned port = 0;
};

SocketAddress address_of(const sockaddr_storage& storage);

}  // namespace qg::ssh
