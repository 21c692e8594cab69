#pragma once

#include "settings/settings.hpp"

#include <cstddef>

namespace qg {

inline constexpr std::size_t kAddressTextSize = 64;

// The address to show for connecting: the dotted IPv4 address of the first
// interface that is up and not loopback. Returns 1 with the address in
// text, or 0 with "not connected".
int connection_address(char* text, std::size_t size);

// The address the card shows for the device: connection_address, or,
// without a network, the loopback address the servers are pinned to, where
// they serve all the same. Returns 1 with the address, or 0 with "not
// connected".
int device_address(const Settings& settings, char* text, std::size_t size);

inline constexpr std::size_t kLocalNameSize = 72;

// The .local name the session's mDNS announcer holds on the network, from
// the session folder of settings. Returns 1 with the name in text, or 0
// with "" when none is announced.
int announced_name(const Settings& settings, char* text, std::size_t size);

// The one address the servers listen on when the settings pin them to
// one: where clients must connect. Null when they listen on all.
const char* pinned_address(const Settings& settings);

// Where clients must connect: the pinned address when the servers have
// one, else connection_address. Returns 1 with the address, or 0 when there
// is none.
int client_address(const Settings& settings, char* text, std::size_t size);

// The two ways connection_address looks: the interface address list
// (getifaddrs), and the classic interface table (SIOCGIFCONF) for systems
// where the list fails. Each returns 1 with the address in text, or 0 and
// leaves text alone.
int interface_list_address(char* text, std::size_t size);
int interface_table_address(char* text, std::size_t size);

}  // namespace qg
