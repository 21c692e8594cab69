/*
 * Turns a socket address of either IP family into printable text and a host-order port, leaving
 * "?" and port 0 for other families.
 */
#include "socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qg::ssh {

SocketAddress address_of(const sockaddr_storage& storage)
{
    char text[INET6_ADDRSTRLEN] = "?";
    SocketAddress address;
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        address.port = ntohs(v4.sin_port);
    } else if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        // The last four of the 16 bytes hold the IPv4 address, so ::ffff:a.b.c.d prints as
        // a.b.c.d.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        address.port = ntohs(v6.sin6_port);
    }
    address.ip = text;
    return address;
}

}  // namespace qg::ssh
