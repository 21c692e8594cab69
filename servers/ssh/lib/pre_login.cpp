#include "pre_login.hpp"

#include "diag.hpp"
#include "login_notes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qg::ssh {

namespace {

// Every real client sends its banner at once, finishes the key exchange
// in a few round trips and asks to log in right after it: a client that
// has not by these deadlines holds its place on purpose, or is lost, and
// is let go well before the login grace. Ten seconds is a hundred times
// what a key exchange takes on a slow Wi-Fi link.
constexpr PreLogin::Millis kKeyExchangeMs = 10'000;
constexpr PreLogin::Millis kFirstRequestMs = 10'000;
// A wrong password is answered only after this pause, as the FTP server
// does, so that one connection guesses slowly; the listener's penalties
// slow the address as a whole.
constexpr PreLogin::Millis kFailedPasswordPauseMs = 1000;
// How long the reason for letting a client go may take to be sent.
constexpr PreLogin::Millis kGoodbyeMs = 2000;

// The client's TCP stack holds back a small packet while an earlier one is
// unacknowledged (Nagle), and ours delays acknowledgements: together they
// stall each step of the key exchange and login where the client sends two
// packets in a row (NEWKEYS then its service request, for one) by the
// delayed-ACK timer. The kernel drops quick-ACK mode by itself, so it is
// asked for again after every read until the client has logged in.
void quick_ack(int socket_fd)
{
    int on = 1;
    ::setsockopt(socket_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// libssh marks the getters of a login request deprecated in favour of its
// callbacks, which must answer at once; a request held while its password
// is checked needs them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
ssh_key offered_key(ssh_message message)
{
    return ssh_message_auth_pubkey(message);
}
enum ssh_publickey_state_e signature_state(ssh_message message)
{
    return ssh_message_auth_publickey_state(message);
}
const char* offered_password(ssh_message message)
{
    return ssh_message_auth_password(message);
}
#pragma GCC diagnostic pop

}  // namespace

PreLogin::PreLogin(const ConnectionSetup& setup, const SocketAddress& peer, Millis now)
    : setup_(setup), peer_address_(peer), peer_(peer.ip + ":" + std::to_string(peer.port)),
      grace_due_(now + static_cast<Millis>(kLoginGraceSeconds) * 1000), step_due_(now + kKeyExchangeMs)
{
}

PreLogin::~PreLogin()
{
    forget_password();
    if (held_ != nullptr)
        ssh_message_free(held_);
    if (goodbye_ != nullptr) {
        if (session_ != nullptr)
            ssh_event_remove_session(goodbye_, session_);
        ssh_event_free(goodbye_);
    }
    if (session_ != nullptr)
        ssh_free(session_);
    else if (socket_fd_ >= 0)
        ::close(socket_fd_);
}

void PreLogin::start(ssh_bind bind, int socket_fd, Millis now, LoginNews& news)
{
    socket_fd_ = socket_fd;
    session_ = ssh_new();
    if (session_ == nullptr) {
        log_line("%s: out of memory", peer_.c_str());
        end(news);
        return;
    }
    if (ssh_bind_accept_fd(bind, session_, socket_fd) != SSH_OK) {
        log_line("cannot take the connection: %s", printable(ssh_get_error(bind)).c_str());
        end(news);
        return;
    }
    ssh_set_auth_methods(session_,
                         SSH_AUTH_METHOD_PUBLICKEY | (setup_.options->passwords ? SSH_AUTH_METHOD_PASSWORD : 0));
    ssh_set_blocking(session_, 0);
    exchange_keys(now, news);
}

int PreLogin::poll_fd() const
{
    return phase_ == Phase::checking || phase_ == Phase::pausing || phase_ == Phase::over ? -1 : socket_fd_;
}

short PreLogin::poll_events() const
{
    if (phase_ == Phase::goodbye)
        return POLLOUT;
    return static_cast<short>(POLLIN | ((ssh_get_status(session_) & SSH_WRITE_PENDING) ? POLLOUT : 0));
}

// Unwritten output, or a write since the socket was last seen writable:
// libssh writes a packet at once only when it has seen the socket writable
// since its last write, which it sees only when it polls the socket itself.
bool PreLogin::write_pending() const
{
    return (ssh_get_status(session_) & SSH_WRITE_PENDING) || (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING);
}

PreLogin::Millis PreLogin::deadline() const
{
    switch (phase_) {
    case Phase::key_exchange:
    case Phase::pausing:
    case Phase::goodbye:
        return std::min(step_due_, grace_due_);
    case Phase::requests:
        return asked_ ? grace_due_ : std::min(step_due_, grace_due_);
    case Phase::checking:
        // Its check's end is the next news.
        return std::numeric_limits<Millis>::max();
    case Phase::over:
        break;
    }
    return grace_due_;
}

// libssh names the errno it finds after the connection broke, which a
// read that met the end of the connection never set; it is cleared before
// each call into libssh, so that it names nothing left over from before,
// and then a broken connection with no error at all reads as libssh's own
// "disconnected".
std::string PreLogin::error_text() const
{
    std::string_view text = ssh_get_error(session_);
    if (text == "Socket error: Success")
        text = "Socket error: disconnected";
    return printable(text);
}

bool PreLogin::session_closed() const
{
    return !ssh_is_connected(session_) || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

void PreLogin::advance(Millis now, LoginNews& news)
{
    if (phase_ == Phase::over)
        return;
    if (now >= grace_due_ && phase_ != Phase::checking) {
        log_line("%s: login grace time exceeded", peer_.c_str());
        end(news);
        return;
    }
    switch (phase_) {
    case Phase::key_exchange:
        exchange_keys(now, news);
        break;
    case Phase::requests:
        take_requests(now, news);
        break;
    case Phase::pausing:
        if (now >= step_due_) {
            ssh_message held = held_;
            held_ = nullptr;
            phase_ = Phase::requests;
            refuse(held, now, news);
            if (phase_ == Phase::requests)
                take_requests(now, news);
        }
        break;
    case Phase::goodbye:
        say_goodbye(now, news);
        break;
    case Phase::checking:
    case Phase::over:
        break;
    }
}

// The key exchange, driven without blocking so that a connection that
// stalls in it can be let go.
void PreLogin::exchange_keys(Millis now, LoginNews& news)
{
    errno = 0;
    int rc = ssh_handle_key_exchange(session_);
    quick_ack(socket_fd_);
    if (rc == SSH_OK) {
        phase_ = Phase::requests;
        step_due_ = now + kFirstRequestMs;
        news.stage = StartupLimits::Stage::keys;
        // What arrived with the last packet of the exchange is already
        // queued.
        take_requests(now, news);
        return;
    }
    if (rc != SSH_AGAIN) {
        // Every start's own port check connects and leaves at once; so do
        // port scans. Neither is a failed key exchange.
        if (ssh_get_clientbanner(session_) == nullptr && error_text() == "Socket error: disconnected")
            news.early_end = peer_ + ": left before sending a banner (a port check or scan)";
        else
            news.early_end = peer_ + ": key exchange failed: " + error_text();
        keep_kex_failure(peer_address_.ip, ssh_get_error(session_));
        end(news);
        return;
    }
    if (now >= step_due_) {
        unsigned seconds = static_cast<unsigned>(kKeyExchangeMs / 1000);
        if (ssh_get_clientbanner(session_) == nullptr)
            news.early_end = peer_ + ": no banner within " + std::to_string(seconds) + " seconds";
        else
            news.early_end = peer_ + ": key exchange not finished within " + std::to_string(seconds) + " seconds";
        end(news);
    }
}

void PreLogin::take_requests(Millis now, LoginNews& news)
{
    // ssh_message_get reads what has arrived without waiting, and hands
    // over the requests one at a time.
    while (phase_ == Phase::requests && !news.logged_in) {
        errno = 0;
        ssh_message message = ssh_message_get(session_);
        if (message == nullptr)
            break;
        take_request(message, now, news);
    }
    if (phase_ != Phase::requests || news.logged_in)
        return;
    quick_ack(socket_fd_);
    if (session_closed()) {
        if (!asked_) {
            news.early_end = peer_ + ": closed before asking to log in: " + error_text();
        } else {
            // A client that asked only which methods there are and left has
            // nothing the server takes: with passwords refused, a password.
            if (failures_ == 0 && method_ == "none" && !setup_.options->passwords)
                keep_refusal(peer_address_.ip, user_, LoginMethod::password, RefusalReason::password_login_off);
            log_line("%s: user \"%s\" %s: closed before login after %d failed attempts", peer_.c_str(),
                     printable(user_).c_str(), method_.c_str(), failures_);
        }
        end(news);
        return;
    }
    if (!asked_ && now >= step_due_) {
        news.early_end = peer_ + ": no login request within " + std::to_string(kFirstRequestMs / 1000) + " seconds";
        end(news);
    }
}

void PreLogin::take_request(ssh_message message, Millis now, LoginNews& news)
{
    if (ssh_message_type(message) != SSH_REQUEST_AUTH) {
        // The service request is granted; anything else before a login is
        // answered as libssh answers what it does not know.
        ssh_message_reply_default(message);
        ssh_message_free(message);
        return;
    }
    const char* user = ssh_message_auth_user(message);
    int method = ssh_message_subtype(message);
    if (method == SSH_AUTH_METHOD_NONE) {
        // Only the first: asking which methods there are costs nothing and
        // could be repeated to look busy.
        if (!asked_)
            news.stage = StartupLimits::Stage::asking;
        asked_ = true;
        if (user_.empty() && user != nullptr)
            user_ = user;
        deny(message);
        return;
    }
    // A method the server does not offer is no step of a login.
    if (method != SSH_AUTH_METHOD_PUBLICKEY && method != SSH_AUTH_METHOD_PASSWORD) {
        deny(message);
        return;
    }
    asked_ = true;
    news.stage = StartupLimits::Stage::asking;
    if (failures_ >= setup_.options->max_auth_tries) {
        deny(message);
        return;
    }
    user_ = user == nullptr ? "" : user;
    if (method == SSH_AUTH_METHOD_PUBLICKEY)
        take_publickey(message, now, news);
    else
        take_password(message, now, news);
}

void PreLogin::take_publickey(ssh_message message, Millis now, LoginNews& news)
{
    method_ = "publickey";
    ssh_key key = offered_key(message);
    enum ssh_publickey_state_e state = signature_state(message);
    KeyGrant grant;
    std::string why;
    bool admitted = user_ == setup_.account->name &&
                    (state == SSH_PUBLICKEY_STATE_NONE || state == SSH_PUBLICKEY_STATE_VALID) &&
                    key_authorized(setup_.authorized_keys, key, peer_address_.ip, grant, why);
    if (!why.empty())
        key_note_ = why;
    if (!admitted) {
        keep_refusal(peer_address_.ip, user_, LoginMethod::publickey,
                     user_ != setup_.account->name ? RefusalReason::unknown_user : RefusalReason::key_not_authorized,
                     key);
        refuse(message, now, news);
        return;
    }
    if (state == SSH_PUBLICKEY_STATE_NONE) {
        // The key would do; the client signs next.
        ssh_message_auth_reply_pk_ok_simple(message);
        ssh_message_free(message);
        return;
    }
    grant_ = grant;
    keep_login(peer_address_.ip, user_, LoginMethod::publickey, key);
    ssh_message_auth_reply_success(message, 0);
    ssh_message_free(message);
    news.logged_in = true;
}

void PreLogin::take_password(ssh_message message, Millis now, LoginNews& news)
{
    method_ = "password";
    const char* password = offered_password(message);
    if (!setup_.options->passwords || password == nullptr) {
        keep_refusal(peer_address_.ip, user_, LoginMethod::password, RefusalReason::password_login_off);
        refuse(message, now, news);
        return;
    }
    held_ = message;
    phase_ = Phase::checking;
    if (setup_.password_file.empty()) {
        checked(false, now, news);
        return;
    }
    // The verifier is checked whatever the name, so that a wrong name
    // takes as long as a wrong password.
    password_ = password;
    news.stage = StartupLimits::Stage::password_queued;
    news.wants_check = true;
}

void PreLogin::checked(bool matches, Millis now, LoginNews& news)
{
    if (phase_ != Phase::checking)
        return;
    forget_password();
    if (matches && user_ == setup_.account->name) {
        keep_login(peer_address_.ip, user_, LoginMethod::password);
        ssh_message_auth_reply_success(held_, 0);
        ssh_message_free(held_);
        held_ = nullptr;
        phase_ = Phase::requests;
        news.logged_in = true;
        return;
    }
    keep_refusal(peer_address_.ip, user_, LoginMethod::password,
                 user_ != setup_.account->name ? RefusalReason::unknown_user : RefusalReason::wrong_password);
    news.failed_password = true;
    news.stage = StartupLimits::Stage::asking;
    phase_ = Phase::pausing;
    step_due_ = now + kFailedPasswordPauseMs;
}

void PreLogin::deny(ssh_message message)
{
    ssh_message_reply_default(message);
    ssh_message_free(message);
}

// Counts a failed attempt and answers it; the last one allowed is followed
// by the disconnect and nothing else.
void PreLogin::refuse(ssh_message message, Millis now, LoginNews& news)
{
    if (++failures_ >= setup_.options->max_auth_tries)
        ssh_session_set_disconnect_message(session_, "Too many authentication failures");
    deny(message);
    if (failures_ < setup_.options->max_auth_tries)
        return;
    std::string note = key_note_.empty() ? "" : " (authorized_keys: " + printable(key_note_) + ")";
    log_line("%s: user \"%s\" %s: refused after %d failed attempts%s", peer_.c_str(), printable(user_).c_str(),
             method_.c_str(), failures_, note.c_str());
    phase_ = Phase::goodbye;
    step_due_ = now + kGoodbyeMs;
    say_goodbye(now, news);
}

// Sends the disconnect message so that the client can show why it was let
// go. libssh drops unwritten output on disconnect, so the output is
// flushed first, and the socket seen writable. Then the connection is
// half-closed and drained for a moment by the listener, because closing it
// with the client's next request unread would reset it and lose the
// message.
void PreLogin::say_goodbye(Millis now, LoginNews& news)
{
    if (goodbye_ == nullptr && (goodbye_ = ssh_event_new()) != nullptr &&
        ssh_event_add_session(goodbye_, session_) != SSH_OK) {
        ssh_event_free(goodbye_);
        goodbye_ = nullptr;
    }
    if (goodbye_ != nullptr && !session_closed() && now < step_due_) {
        ssh_event_dopoll(goodbye_, 0);
        if (write_pending())
            return;
    }
    int kept = session_closed() ? -1 : ::fcntl(socket_fd_, F_DUPFD_CLOEXEC, 3);
    ssh_disconnect(session_);
    if (kept >= 0) {
        ::shutdown(kept, SHUT_WR);
        news.lingering = kept;
    }
    end(news);
}

void PreLogin::end(LoginNews& news)
{
    phase_ = Phase::over;
    news.ended = true;
}

void PreLogin::forget_password()
{
    if (!password_.empty())
        OPENSSL_cleanse(password_.data(), password_.size());
    password_.clear();
}

void PreLogin::forget_secrets()
{
    forget_password();
    // libssh wipes the password of a request it frees.
    if (held_ != nullptr)
        ssh_message_free(held_);
    held_ = nullptr;
}

LoggedIn PreLogin::logged_in() const
{
    return LoggedIn{peer_address_, user_, method_, grant_};
}

void PreLogin::handed_over()
{
    // ssh_free only closes this process's descriptor of the socket; it
    // sends nothing.
    ssh_free(session_);
    session_ = nullptr;
    socket_fd_ = -1;
    phase_ = Phase::over;
}

}  // namespace qg::ssh
