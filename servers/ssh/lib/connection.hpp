#pragma once

#include "account.hpp"
#include "server_bind.hpp"
#include "options.hpp"
#include "socket_address.hpp"

namespace qg::ssh {

// An unauthenticated client gets this long for key exchange and login,
// time to type a password; the steps before that have shorter deadlines.
inline constexpr unsigned kLoginGraceSeconds = 120;

// Everything a connection's process needs from the listener.
struct ConnectionSetup {
    const ServerOptions* options = nullptr;
    const Account* account = nullptr;
    ssh_bind bind = nullptr;       // the listener's: host key and algorithms
    std::string authorized_keys;   // path of the authorized_keys file
    std::string password_file;     // verifier named by QUILLGATE_PASSWORD_FILE; empty: none
    SocketAddress peer;            // the client's address, as accept gave it
    // The listener's news until the client has logged in: "F" for each
    // failed password, "A" once logged in, or "L" and a line ending in "\n"
    // for an end before any login attempt, which the listener logs or sums
    // up with the others of its address.
    int auth_notify_fd = -1;
};

// Serves one accepted connection to its end, in the current (forked)
// process: key exchange, login, then its channels. Returns the exit
// status for the process.
int serve_connection(int socket_fd, const ConnectionSetup& setup);

}  // namespace qg::ssh
