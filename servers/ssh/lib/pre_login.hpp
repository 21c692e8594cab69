#pragma once

#include "authorized_keys.hpp"
#include "connection.hpp"
#include "startup_limits.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <optional>
#include <string>

namespace qg::ssh {

// What the listener learns from a connection logging in, at each of its
// turns.
struct LoginNews {
    std::optional<StartupLimits::Stage> stage;  // a step made
    bool wants_check = false;                   // a password waits for its check
    bool failed_password = false;
    bool logged_in = false;                     // the session is to be handed to a process of its own
    bool ended = false;                         // closed; the PreLogin is to be freed
    std::string early_end;                      // an end before any login attempt, for the summary
    int lingering = -1;                         // a descriptor to drain after the goodbye, now the listener's
};

// A connection logging in, served in the listener's own process beside
// all the others, without blocking: key exchange, the client's requests
// and its login, until it has logged in (and gets a process of its own) or
// has ended. A connection that is not logged in so costs the reader its
// libssh session, some 50 KiB, instead of a process.
//
// Its requests are taken as libssh's messages, not through callbacks,
// because a password's check takes seconds of the reader's processor: the
// request is held while a process of the listener's checks it, and
// answered then.
class PreLogin {
public:
    using Millis = StartupLimits::Millis;

    PreLogin(const ConnectionSetup& setup, const SocketAddress& peer, Millis now);
    ~PreLogin();
    PreLogin(const PreLogin&) = delete;
    PreLogin& operator=(const PreLogin&) = delete;

    // Takes the accepted socket and sends the server's banner; news tells
    // when it ended at once.
    void start(ssh_bind bind, int socket_fd, Millis now, LoginNews& news);

    // The socket and what to wait for on it; no descriptor while nothing
    // of the client's is to be read (a password being checked, a failed
    // one's pause).
    int poll_fd() const;
    short poll_events() const;
    // When it must be called again at the latest.
    Millis deadline() const;

    // Its socket was ready or its deadline came.
    void advance(Millis now, LoginNews& news);
    // The waiting password, for its check; and the check's answer.
    const std::string& password() const { return password_; }
    void checked(bool matches, Millis now, LoginNews& news);

    // Once logged in: the session and what the session's process needs;
    // handed_over() then leaves the session to that process, closing only
    // the listener's copy of its socket.
    ssh_session session() const { return session_; }
    LoggedIn logged_in() const;
    void handed_over();

    const SocketAddress& peer() const { return peer_address_; }
    // Wipes a password waiting for its check, in a copy of the listener's
    // memory that goes to another client's session.
    void forget_secrets();

private:
    enum class Phase { key_exchange, requests, checking, pausing, goodbye, over };

    void exchange_keys(Millis now, LoginNews& news);
    void take_requests(Millis now, LoginNews& news);
    void take_request(ssh_message message, Millis now, LoginNews& news);
    void take_publickey(ssh_message message, Millis now, LoginNews& news);
    void take_password(ssh_message message, Millis now, LoginNews& news);
    void deny(ssh_message message);
    void refuse(ssh_message message, Millis now, LoginNews& news);
    void say_goodbye(Millis now, LoginNews& news);
    void end(LoginNews& news);
    void forget_password();
    std::string error_text() const;
    bool session_closed() const;
    bool write_pending() const;

    const ConnectionSetup& setup_;
    SocketAddress peer_address_;
    std::string peer_;
    ssh_session session_ = nullptr;
    int socket_fd_ = -1;
    Phase phase_ = Phase::key_exchange;
    Millis grace_due_;
    Millis step_due_;        // the key exchange's or the first request's deadline, the pause's end
    ssh_event goodbye_ = nullptr;  // polls the socket for libssh while the goodbye goes out
    ssh_message held_ = nullptr;  // a password request waiting for its check
    std::string password_;
    int failures_ = 0;
    bool asked_ = false;  // the client has asked to log in
    std::string user_;
    std::string method_ = "none";
    std::string key_note_;
    KeyGrant grant_;
};

}  // namespace qg::ssh
