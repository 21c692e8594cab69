#include "connection.hpp"

#include "authorized_keys.hpp"
#include "channel.hpp"
#include "diag.hpp"
#include "login_notes.hpp"
#include "login_record_writer.hpp"
#include "socket_address.hpp"
#include "process_tools.hpp"
#include "server_bind.hpp"
#include "signal_pipe.hpp"

#include "credentials/verifier.hpp"
#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qg::ssh {

namespace {

// Every real client sends its banner at once, finishes the key exchange
// in a few round trips and asks to log in right after it: a client that
// has not by these deadlines holds its place on purpose, or is lost, and
// is let go well before the login grace. Ten seconds is a hundred times
// what a key exchange takes on a slow Wi-Fi link.
constexpr unsigned kKeyExchangeSeconds = 10;
constexpr unsigned kFirstRequestSeconds = 10;
// A wrong password is answered only after this wait, as the FTP server
// does, so that one connection guesses slowly; the listener's penalties
// slow the address as a whole.
constexpr long kFailedPasswordDelayMs = 1000;
constexpr std::size_t kMaxChannels = 10;
// Packets handled per turn before the channels get their share.
constexpr int kDispatchRounds = 64;

char grace_message[512];
std::size_t grace_message_length = 0;

void on_grace_alarm(int)
{
    ssize_t ignored = ::write(STDERR_FILENO, grace_message, grace_message_length);
    (void)ignored;
    ::_exit(1);
}

// Arms the alarm that ends a connection still not logged in after the
// grace time; its log line is made now, as the handler may only write.
void arm_grace_alarm(const std::string& peer)
{
    std::time_t due = std::time(nullptr) + kLoginGraceSeconds;
    struct tm local;
    ::localtime_r(&due, &local);
    std::size_t head = std::strftime(grace_message, sizeof grace_message, "%Y-%m-%d %H:%M:%S ", &local);
    std::snprintf(grace_message + head, sizeof grace_message - head, "dropbear[%ld]: %s: login grace time exceeded\n",
                  static_cast<long>(::getpid()), peer.c_str());
    grace_message_length = std::strlen(grace_message);
    struct sigaction action = {};
    action.sa_handler = on_grace_alarm;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    ::alarm(kLoginGraceSeconds);
}

class Connection {
public:
    Connection(const ConnectionSetup& setup, ssh_session session) : setup_(setup), session_(session)
    {
        context_.session = session;
        context_.account = setup.account;
    }
    ~Connection()
    {
        closing_ = true;
        release_channels(true);
        if (event_ != nullptr)
            ssh_event_free(event_);
    }

    int run(int socket_fd);

private:
    static int on_none(ssh_session, const char* user, void* self);
    static int on_password(ssh_session, const char* user, const char* password, void* self);
    static int on_publickey(ssh_session, const char* user, struct ssh_key_struct* key, char state, void* self);
    static ssh_channel on_channel_open(ssh_session, void* self);

    int refuse();
    bool check_password(const char* password);
    void tell_listener(char news);
    [[gnu::format(printf, 2, 3)]] void early_end(const char* format, ...);
    int exchange_keys(int socket_fd);
    int wait_for_first_request();
    std::string error_text() const;
    bool pump_session(int timeout_ms, bool with_channels);
    void reap();
    void shut_down_sessions();
    bool session_closed() const;
    void say_goodbye();
    void release_channels(bool all);

    const ConnectionSetup& setup_;
    ssh_session session_;
    ssh_event event_ = nullptr;
    struct ssh_server_callbacks_struct callbacks_ = {};
    ChannelContext context_;
    std::vector<std::unique_ptr<Channel>> channels_;
    std::string peer_;
    SocketAddress peer_address_;
    int failures_ = 0;
    bool asked_ = false;  // the client has asked to log in
    bool authenticated_ = false;
    bool closing_ = false;
    std::string user_;
    std::string method_ = "none";
    std::string key_note_;
};

// A password check takes seconds of the reader's processor: one runs at a
// time, whoever asks, so that a crowd guessing passwords slows only itself
// and key logins go on beside it. The lock is the verifier's own file; the
// listener hears when a password waits and when its check runs.
bool Connection::check_password(const char* password)
{
    const char* verifier = setup_.password_file.c_str();
    qg::UniqueFd turn(::open(verifier, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    tell_listener('W');
    if (turn) {
        while (::flock(turn.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    tell_listener('C');
    return password_matches(verifier, password);
}

int Connection::refuse()
{
    if (++failures_ >= setup_.options->max_auth_tries)
        ssh_session_set_disconnect_message(session_, "Too many authentication failures");
    return SSH_AUTH_DENIED;
}

void Connection::tell_listener(char news)
{
    if (setup_.auth_notify_fd < 0)
        return;
    ssize_t ignored = ::write(setup_.auth_notify_fd, &news, 1);
    (void)ignored;
}

// A connection that ends before it has tried to log in is what floods of
// junk connections are made of: the listener sees them all, so it decides
// whether the line is logged or counted with the others of the address.
void Connection::early_end(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0)
        return;
    if (setup_.auth_notify_fd < 0) {
        log_line("%s", line);
        return;
    }
    // One write, far below PIPE_BUF: the listener reads it whole.
    std::string news = "L" + std::string(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1)) + "\n";
    ssize_t ignored = ::write(setup_.auth_notify_fd, news.data(), news.size());
    (void)ignored;
}

int Connection::on_none(ssh_session, const char* user, void* self)
{
    Connection& connection = *static_cast<Connection*>(self);
    // Only the first: asking which methods there are costs nothing and
    // could be repeated to look busy.
    if (!connection.asked_)
        connection.tell_listener('U');
    connection.asked_ = true;
    if (connection.user_.empty() && user != nullptr)
        connection.user_ = user;
    return SSH_AUTH_DENIED;
}

int Connection::on_password(ssh_session, const char* user, const char* password, void* self)
{
    Connection& connection = *static_cast<Connection*>(self);
    connection.asked_ = true;
    connection.tell_listener('U');
    if (connection.failures_ >= connection.setup_.options->max_auth_tries)
        return SSH_AUTH_DENIED;
    connection.user_ = user == nullptr ? "" : user;
    connection.method_ = "password";
    const std::string& address = connection.peer_address_.ip;
    if (!connection.setup_.options->passwords || password == nullptr) {
        keep_refusal(address, connection.user_, LoginMethod::password, RefusalReason::password_login_off);
        return connection.refuse();
    }
    // The verifier is checked whatever the name, so that a wrong name
    // takes as long as a wrong password.
    bool matches = !connection.setup_.password_file.empty() && connection.check_password(password);
    if (!matches || connection.user_ != connection.setup_.account->name) {
        keep_refusal(address, connection.user_, LoginMethod::password,
                     connection.user_ != connection.setup_.account->name ? RefusalReason::unknown_user
                                                                         : RefusalReason::wrong_password);
        connection.tell_listener('F');
        pause_ms(kFailedPasswordDelayMs);
        return connection.refuse();
    }
    connection.authenticated_ = true;
    keep_login(address, connection.user_, LoginMethod::password);
    return SSH_AUTH_SUCCESS;
}

int Connection::on_publickey(ssh_session, const char* user, struct ssh_key_struct* key, char state, void* self)
{
    Connection& connection = *static_cast<Connection*>(self);
    connection.asked_ = true;
    connection.tell_listener('U');
    if (connection.failures_ >= connection.setup_.options->max_auth_tries)
        return SSH_AUTH_DENIED;
    connection.user_ = user == nullptr ? "" : user;
    connection.method_ = "publickey";
    KeyGrant grant;
    std::string why;
    bool admitted = connection.user_ == connection.setup_.account->name && state != SSH_PUBLICKEY_STATE_WRONG &&
                    key_authorized(connection.setup_.authorized_keys, key, connection.peer_address_.ip, grant, why);
    if (!why.empty())
        connection.key_note_ = why;
    const std::string& address = connection.peer_address_.ip;
    if (!admitted) {
        keep_refusal(address, connection.user_, LoginMethod::publickey,
                     connection.user_ != connection.setup_.account->name ? RefusalReason::unknown_user
                                                                         : RefusalReason::key_not_authorized,
                     key);
        return connection.refuse();
    }
    if (state == SSH_PUBLICKEY_STATE_NONE)
        return SSH_AUTH_SUCCESS;  // the key would do; the client signs next
    connection.context_.grant = grant;
    connection.authenticated_ = true;
    keep_login(address, connection.user_, LoginMethod::publickey, key);
    return SSH_AUTH_SUCCESS;
}

ssh_channel Connection::on_channel_open(ssh_session, void* self)
{
    Connection& connection = *static_cast<Connection*>(self);
    if (!connection.authenticated_ || connection.closing_ || connection.channels_.size() >= kMaxChannels)
        return nullptr;
    auto channel = std::make_unique<Channel>(connection.context_);
    ssh_channel handle = channel->handle();
    if (handle == nullptr)
        return nullptr;
    connection.channels_.push_back(std::move(channel));
    connection.context_.touch();
    return handle;
}

bool Connection::session_closed() const
{
    return !ssh_is_connected(session_) || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

// Sends the disconnect message so that the client can show why it was
// let go. libssh writes a packet at once only when the socket has been
// seen writable since its last write, and drops unwritten output on
// disconnect, so the socket is polled until both hold. Then the connection is
// half-closed and drained for a moment, because closing it with the
// client's next request unread would reset it and lose the message.
void Connection::say_goodbye()
{
    int socket_fd = ssh_get_fd(session_);
    if (session_closed() || socket_fd < 0) {
        ssh_disconnect(session_);
        return;
    }
    qg::UniqueFd keep(::fcntl(socket_fd, F_DUPFD_CLOEXEC, 3));
    // Unwritten output, or a write since the socket was last seen
    // writable, both show as a pending write.
    for (int round = 0; round < 20; ++round) {
        if (!(ssh_get_status(session_) & SSH_WRITE_PENDING) && !(ssh_get_poll_flags(session_) & SSH_WRITE_PENDING))
            break;
        ssh_event_dopoll(event_, 100);
    }
    ssh_disconnect(session_);
    if (!keep)
        return;
    ::shutdown(keep.get(), SHUT_WR);
    char discard[4096];
    for (int round = 0; round < 20; ++round) {
        pollfd fd = {keep.get(), POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0)
            continue;
        if (::read(keep.get(), discard, sizeof discard) <= 0)
            break;
    }
}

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

// libssh names the errno it finds after the connection broke, which a
// read that met the end of the connection never set; it is cleared before
// each call into libssh, so that it names nothing left over from before,
// and then a broken connection with no error at all reads as libssh's own
// "disconnected".
std::string Connection::error_text() const
{
    std::string_view text = ssh_get_error(session_);
    if (text == "Socket error: Success")
        text = "Socket error: disconnected";
    return printable(text);
}

// The key exchange, driven without blocking so that a connection that
// stalls in it can be let go.
int Connection::exchange_keys(int socket_fd)
{
    std::time_t due = std::time(nullptr) + kKeyExchangeSeconds;
    for (;;) {
        errno = 0;
        int rc = ssh_handle_key_exchange(session_);
        quick_ack(socket_fd);
        if (rc == SSH_OK)
            return 0;
        if (rc != SSH_AGAIN) {
            // Every start's own port check connects and leaves at once; so
            // do port scans. Neither is a failed key exchange.
            if (ssh_get_clientbanner(session_) == nullptr && error_text() == "Socket error: disconnected")
                early_end("%s: left before sending a banner (a port check or scan)", peer_.c_str());
            else
                early_end("%s: key exchange failed: %s", peer_.c_str(), error_text().c_str());
            keep_kex_failure(peer_address_.ip, ssh_get_error(session_));
            return -1;
        }
        long left = static_cast<long>(due - std::time(nullptr));
        if (left <= 0) {
            if (ssh_get_clientbanner(session_) == nullptr)
                early_end("%s: no banner within %u seconds", peer_.c_str(), kKeyExchangeSeconds);
            else
                early_end("%s: key exchange not finished within %u seconds", peer_.c_str(), kKeyExchangeSeconds);
            return -1;
        }
        short events = POLLIN;
        if (ssh_get_status(session_) & SSH_WRITE_PENDING)
            events |= POLLOUT;
        pollfd fd = {socket_fd, events, 0};
        if (::poll(&fd, 1, static_cast<int>(left * 1000)) < 0 && errno != EINTR) {
            early_end("%s: key exchange failed: %s", peer_.c_str(), std::strerror(errno));
            return -1;
        }
    }
}

// After the key exchange the client asks to log in at once; one that does
// not within the deadline is let go.
int Connection::wait_for_first_request()
{
    std::time_t due = std::time(nullptr) + kFirstRequestSeconds;
    while (!asked_) {
        long left = static_cast<long>(due - std::time(nullptr));
        if (left <= 0) {
            early_end("%s: no login request within %u seconds", peer_.c_str(), kFirstRequestSeconds);
            return -1;
        }
        if (!pump_session(static_cast<int>(left * 1000), false)) {
            early_end("%s: closed before asking to log in: %s", peer_.c_str(), error_text().c_str());
            return -1;
        }
    }
    return 0;
}

// One turn of the loop: waits for the client, the channels' processes or a
// signal, then lets libssh handle what arrived and the channels move data.
// False once the connection is over.
bool Connection::pump_session(int timeout_ms, bool with_channels)
{
    std::vector<pollfd> fds;
    int session_fd = ssh_get_fd(session_);
    short events = POLLIN;
    if (ssh_get_status(session_) & SSH_WRITE_PENDING)
        events |= POLLOUT;
    fds.push_back({session_fd, events, 0});
    fds.push_back({signal_pipe_fd(), POLLIN, 0});
    if (with_channels)
        for (auto& channel : channels_)
            channel->add_polls(fds);

    int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR)
        return false;
    if (ready > 0 && fds[1].revents) {
        drain_signal_pipe();
        reap();
    }
    if (ready > 0 && fds[0].revents) {
        // Before login one packet at a time, so that the last allowed
        // failure is followed by the disconnect and nothing else.
        int rounds = with_channels ? kDispatchRounds : 1;
        context_.dispatching = true;
        for (int round = 0; round < rounds; ++round) {
            errno = 0;  // see error_text
            if (ssh_event_dopoll(event_, 0) != SSH_OK)
                break;
        }
        context_.dispatching = false;
    }
    if (with_channels) {
        for (std::size_t i = 0; i < channels_.size(); ++i)
            channels_[i]->service(fds);
        release_channels(false);
    }
    if (!authenticated_)
        quick_ack(session_fd);
    return !session_closed();
}

// Freeing a channel lets libssh send and receive, and so call back into
// this connection, possibly to open a channel; the list is settled before
// any channel is freed.
void Connection::release_channels(bool all)
{
    std::vector<std::unique_ptr<Channel>> done;
    for (auto& channel : channels_)
        if (all || channel->finished())
            done.push_back(std::move(channel));
    std::erase(channels_, nullptr);
    done.clear();
}

void Connection::reap()
{
    reap_children([this](pid_t pid, int status) {
        for (auto& channel : channels_)
            if (channel->child_exited(pid, status))
                return;
    });
}

// On SIGTERM every session ends with the connection: a polite signal to
// each process group, then, for what lingers, SIGKILL to all that is left.
void Connection::shut_down_sessions()
{
    for (auto& channel : channels_)
        channel->signal_process(SIGTERM);
    signal_children(SIGTERM);
    for (int round = 0; round < 50; ++round) {
        reap();
        if (signal_children(0) == 0)
            return;
        pause_ms(10);
    }
    for (auto& channel : channels_)
        channel->signal_process(SIGKILL);
    signal_children(SIGKILL);
    for (int round = 0; round < 50 && signal_children(0) > 0; ++round) {
        reap();
        pause_ms(10);
    }
}

int Connection::run(int socket_fd)
{
    peer_address_ = setup_.peer;
    peer_ = peer_address_.ip + ":" + std::to_string(peer_address_.port);
    arm_grace_alarm(peer_);
    // The callbacks must be in place before the key exchange: the client
    // sends its service request right behind NEWKEYS, and when both arrive
    // in one read libssh handles the request inside the key exchange. With
    // no callbacks set yet it would only queue it, unanswered, and the
    // client would wait out the login grace.
    callbacks_.userdata = this;
    callbacks_.auth_none_function = on_none;
    callbacks_.auth_password_function = on_password;
    callbacks_.auth_pubkey_function = on_publickey;
    callbacks_.channel_open_request_session_function = on_channel_open;
    ssh_callbacks_init(&callbacks_);
    ssh_set_server_callbacks(session_, &callbacks_);
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY |
                                       (setup_.options->passwords ? SSH_AUTH_METHOD_PASSWORD : 0));
    ::fcntl(socket_fd, F_SETFL, ::fcntl(socket_fd, F_GETFL) | O_NONBLOCK);
    ssh_set_blocking(session_, 0);
    if (exchange_keys(socket_fd) != 0)
        return 1;
    tell_listener('K');

    event_ = ssh_event_new();
    if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) {
        log_line("%s: out of memory", peer_.c_str());
        return 1;
    }
    if (wait_for_first_request() != 0)
        return 1;

    while (!authenticated_) {
        bool alive = pump_session(-1, false);
        if (failures_ >= setup_.options->max_auth_tries) {
            std::string note = key_note_.empty() ? "" : " (authorized_keys: " + printable(key_note_) + ")";
            log_line("%s: user \"%s\" %s: refused after %d failed attempts%s", peer_.c_str(),
                     printable(user_).c_str(), method_.c_str(), failures_, note.c_str());
            say_goodbye();
            return 1;
        }
        if (!alive) {
            // A client that asked only which methods there are and left has
            // nothing the server takes: with passwords refused, a password.
            if (failures_ == 0 && method_ == "none" && !setup_.options->passwords)
                keep_refusal(peer_address_.ip, user_, LoginMethod::password, RefusalReason::password_login_off);
            log_line("%s: user \"%s\" %s: closed before login after %d failed attempts", peer_.c_str(),
                     printable(user_).c_str(), method_.c_str(), failures_);
            return 1;
        }
    }
    ::alarm(0);
    // Key exchange and login leave freed memory behind; handing it back
    // keeps an idle connection small.
    ::malloc_trim(0);
    log_line("%s: user \"%s\" %s: accepted", peer_.c_str(), printable(user_).c_str(), method_.c_str());
    tell_listener('A');
    if (setup_.auth_notify_fd >= 0)
        ::close(setup_.auth_notify_fd);
    // What the owner does once logged in is not the record's.
    servers::close_login_record();
    sockaddr_storage storage = {};
    socklen_t length = sizeof storage;
    if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        log_line("%s: cannot read the connection's own address: %s", peer_.c_str(), std::strerror(errno));
        return 1;
    }
    SocketAddress local = address_of(storage);
    if (::chdir(setup_.account->home.c_str()) != 0 && ::chdir("/") != 0)
        log_line("%s: cannot change to the home folder", peer_.c_str());
    // From now on a SIGTERM must reach the sessions, not just end us.
    catch_signals({SIGTERM, SIGINT, SIGHUP});

    context_.environment = {
        "SSH_CONNECTION=" + peer_address_.ip + " " + std::to_string(peer_address_.port) + " " + local.ip + " " +
            std::to_string(local.port),
        "SSH_CLIENT=" + peer_address_.ip + " " + std::to_string(peer_address_.port) + " " +
            std::to_string(local.port),
    };
    context_.touch();
    int idle = setup_.options->idle_seconds;
    for (;;) {
        if (stop_signalled()) {
            shut_down_sessions();
            break;
        }
        int timeout_ms = -1;
        if (idle > 0) {
            long left = static_cast<long>(context_.last_activity + idle - std::time(nullptr));
            if (left <= 0) {
                ssh_session_set_disconnect_message(session_, "Idle timeout");
                break;
            }
            timeout_ms = static_cast<int>(std::min<long>(left * 1000, 60'000));
        }
        if (!pump_session(timeout_ms, true))
            break;
        if (context_.broken) {
            log_line("%s: the client sent past its window; connection closed", peer_.c_str());
            break;
        }
    }
    closing_ = true;
    release_channels(true);
    say_goodbye();
    return 0;
}

}  // namespace

int serve_connection(int socket_fd, const ConnectionSetup& setup)
{
    if (open_signal_pipe() != 0)
        return 1;
    catch_signals({SIGCHLD});
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    ssh_session session = ssh_new();
    if (session == nullptr)
        return 1;
    int status = 1;
    if (ssh_bind_accept_fd(setup.bind, session, socket_fd) != SSH_OK) {
        log_line("cannot take the connection: %s", printable(ssh_get_error(setup.bind)).c_str());
    } else {
        Connection connection(setup, session);
        status = connection.run(socket_fd);
    }
    ssh_free(session);
    return status;
}

}  // namespace qg::ssh
