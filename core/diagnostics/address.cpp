/*
 * Finds the IPv4 address or .local name under which this device can be reached and writes it as
 * text into the caller's buffer. connection_address asks the interface list first and the
 * interface table second, both filtering through usable and address_text. client_address puts a
 * pinned bind address ahead of that search, while device_address searches first and falls back
 * only to a loopback bind address. announced_name stands apart and reads a name from a file in the
 * runtime folder.
 */
#include "diagnostics/address.hpp"

#include "foundation/paths.hpp"
#include "foundation/unique_fd.hpp"
#include "session/session.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qg {

namespace {

// 2048 bytes of table: 64 entries of the reader's 32-byte struct ifreq.
constexpr std::size_t kInterfaceTableSize = 2048;

struct InterfaceList {
    ifaddrs* head = nullptr;
    ~InterfaceList()
    {
        // Runs on every way out of interface_list_address, including the return from inside its
        // loop.
        if (head != nullptr)
            ::freeifaddrs(head);
    }
};

// Writes a non-zero IPv4 address as text; false when it is zero or does
// not fit.
bool address_text(const sockaddr* address, char* text, std::size_t size)
{
    sockaddr_in ipv4;
    std::memcpy(&ipv4, address, sizeof ipv4);
    return ipv4.sin_addr.s_addr != 0 &&
           ::inet_ntop(AF_INET, &ipv4.sin_addr, text, static_cast<socklen_t>(size)) != nullptr;
}

bool usable(unsigned flags) { return (flags & IFF_UP) != 0 && (flags & IFF_LOOPBACK) == 0; }

}  // namespace

int interface_list_address(char* text, std::size_t size)
{
    InterfaceList list;
    if (::getifaddrs(&list.head) != 0)
        return 0;
    for (ifaddrs* entry = list.head; entry != nullptr; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && usable(entry->ifa_flags) &&
            address_text(entry->ifa_addr, text, size))
            return 1;
    return 0;
}

int interface_table_address(char* text, std::size_t size)
{
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return 0;
    ifreq entries[kInterfaceTableSize / sizeof(ifreq)];
    ifconf table;
    table.ifc_len = sizeof entries;
    table.ifc_req = entries;
    if (::ioctl(sock.get(), SIOCGIFCONF, &table) != 0)
        return 0;
    // The ioctl overwrites ifc_len with the number of bytes it filled, so 96 bytes of 32-byte
    // entries give a count of 3.
    std::size_t count = static_cast<std::size_t>(table.ifc_len) / sizeof(ifreq);
    for (std::size_t i = 0; i < count; ++i) {
        // ifr_flags and ifr_addr share a union, so asking for the flags in the entry itself would
        // overwrite the address still needed below.
        ifreq query;
        std::memset(&query, 0, sizeof query);
        std::memcpy(query.ifr_name, entries[i].ifr_name, sizeof query.ifr_name);
        if (::ioctl(sock.get(), SIOCGIFFLAGS, &query) != 0)
            continue;
        if (usable(static_cast<unsigned short>(query.ifr_flags)) && entries[i].ifr_addr.sa_family == AF_INET &&
            address_text(&entries[i].ifr_addr, text, size))
            return 1;
    }
    return 0;
}

const char* pinned_address(const Settings& settings)
{
    return std::strcmp(settings.bind_address, "0.0.0.0") == 0 ? nullptr : settings.bind_address;
}

int connection_address(char* text, std::size_t size)
{
    if (interface_list_address(text, size) == 1 || interface_table_address(text, size) == 1)
        return 1;
    std::snprintf(text, size, "not connected");
    return 0;
}

int client_address(const Settings& settings, char* text, std::size_t size)
{
    if (const char* pinned = pinned_address(settings)) {
        std::snprintf(text, size, "%s", pinned);
        return 1;
    }
    return connection_address(text, size);
}

int device_address(const Settings& settings, char* text, std::size_t size)
{
    if (connection_address(text, size) == 1)
        return 1;
    // The failed search has already written "not connected", which stays in text when this returns
    // 0.
    if (!loopback_ipv4(settings.bind_address))
        return 0;
    std::snprintf(text, size, "%s", settings.bind_address);
    return 1;
}

int announced_name(const Settings& settings, char* text, std::size_t size)
{
    text[0] = '\0';
    char path[kPathSize];
    if (settings.runtime_dir[0] == '\0' || join_path(path, settings.runtime_dir, kMdnsNameFile) != 0)
        return 0;
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The extra byte exposes lines that are too long: with a size of 72, a 71-character name and
    // its newline read as 72 bytes and pass, while a longer line reads as 73 and is refused
    // instead of cut.
    char line[kLocalNameSize + 1];
    ssize_t n = fd ? ::read(fd.get(), line, sizeof line) : -1;
    // The first test catches a failed open or read, an empty file and a lone newline; it must come
    // first because the cast and line[n - 1] need a positive n.
    if (n < 2 || static_cast<std::size_t>(n) > size || line[n - 1] != '\n')
        return 0;
    std::string_view name(line, static_cast<std::size_t>(n - 1));
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
        std::string_view::npos)
        return 0;
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    return 1;
}

}  // namespace qg
