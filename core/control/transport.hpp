#pragma once

// What both ends of the control socket do alike: where the socket lives,
// how long they wait for each other, and whole-record transfers.

#include <cstddef>
#include <sys/un.h>

namespace qg {

// Makes sure the per-user base directory is private and joins
// "control.sock" to it into the address (family set, path filled).
int control_socket_address(sockaddr_un& address);

// Send and receive timeouts of kControlTimeoutSeconds. false on failure;
// reports nothing.
bool set_control_timeouts(int fd);

// True when the peer's credentials can be read and name the effective user.
bool peer_is_self(int fd);

// Whole transfers, retried on interruption and partial progress. false on
// an error, a timeout, end of stream or a send of 0 bytes.
bool send_exact(int fd, const void* data, std::size_t length);
bool receive_exact(int fd, void* data, std::size_t length);

}  // namespace qg
