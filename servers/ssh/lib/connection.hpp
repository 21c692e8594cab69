#pragma once

#include "account.hpp"
#include "authorized_keys.hpp"
#include "options.hpp"
#include "socket_address.hpp"

#include <libssh/libssh.h>
#include <string>

namespace qg::ssh {

// An unauthenticated client gets this long for key exchange and login,
// time to type a password; the steps before that have shorter deadlines.
inline constexpr unsigned kLoginGraceSeconds = 120;

// Everything a connection needs from the listener.
struct ConnectionSetup {
    const ServerOptions* options = nullptr;
    const Account* account = nullptr;
    std::string authorized_keys;   // path of the authorized_keys file
    std::string password_file;     // verifier named by QUILLGATE_PASSWORD_FILE; empty: none
};

// A client that has just logged in.
struct LoggedIn {
    SocketAddress peer;  // the client's address, as accept gave it
    std::string user;
    std::string method;  // "publickey" or "password"
    KeyGrant grant;      // what its key's authorized_keys line allows
};

// Serves a connection whose client has logged in to its end, in a process
// of its own forked from the listener, which hands over the session as it
// stands. Returns the exit status for the process.
int serve_logged_in(ssh_session session, const ConnectionSetup& setup, const LoggedIn& login);

}  // namespace qg::ssh
