#include "connection.hpp"

#include "channel.hpp"
#include "diag.hpp"
#include "login_record_writer.hpp"
#include "socket_address.hpp"
#include "process_tools.hpp"
#include "signal_pipe.hpp"

#include "foundation/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qg::ssh {

namespace {

constexpr std::size_t kMaxChannels = 10;
// Packets handled per turn before the channels get their share.
constexpr int kDispatchRounds = 64;

class Connection {
public:
    Connection(const ConnectionSetup& setup, ssh_session session, const LoggedIn& login)
        : setup_(setup), session_(session), login_(login)
    {
        context_.session = session;
        context_.account = setup.account;
        context_.grant = login.grant;
    }
    ~Connection()
    {
        closing_ = true;
        release_channels(true);
        if (event_ != nullptr)
            ssh_event_free(event_);
    }

    int run();

private:
    static ssh_channel on_channel_open(ssh_session, void* self);

    ssh_channel open_channel();
    void take_queued_requests();
    bool pump_session(int timeout_ms);
    void reap();
    void shut_down_sessions();
    bool session_closed() const;
    void say_goodbye();
    void release_channels(bool all);

    const ConnectionSetup& setup_;
    ssh_session session_;
    const LoggedIn& login_;
    std::string peer_;
    ssh_event event_ = nullptr;
    struct ssh_server_callbacks_struct callbacks_ = {};
    ChannelContext context_;
    std::vector<std::unique_ptr<Channel>> channels_;
    bool closing_ = false;
};

ssh_channel Connection::on_channel_open(ssh_session, void* self)
{
    return static_cast<Connection*>(self)->open_channel();
}

ssh_channel Connection::open_channel()
{
    if (closing_ || channels_.size() >= kMaxChannels)
        return nullptr;
    auto channel = std::make_unique<Channel>(context_);
    ssh_channel handle = channel->handle();
    if (handle == nullptr)
        return nullptr;
    channels_.push_back(std::move(channel));
    context_.touch();
    return handle;
}

// What the client sent right behind its login reached the listener first,
// which only queued it: a session channel's opening is answered here as
// the callback would have, anything else as libssh answers what it does
// not know.
void Connection::take_queued_requests()
{
    while (ssh_message message = ssh_message_get(session_)) {
        ssh_channel handle = nullptr;
        if (ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN &&
            ssh_message_subtype(message) == SSH_CHANNEL_SESSION)
            handle = open_channel();
        if (handle != nullptr)
            ssh_message_channel_request_open_reply_accept_channel(message, handle);
        else
            ssh_message_reply_default(message);
        ssh_message_free(message);
    }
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

// One turn of the loop: waits for the client, the channels' processes or a
// signal, then lets libssh handle what arrived and the channels move data.
// False once the connection is over.
bool Connection::pump_session(int timeout_ms)
{
    std::vector<pollfd> fds;
    int session_fd = ssh_get_fd(session_);
    short events = POLLIN;
    if (ssh_get_status(session_) & SSH_WRITE_PENDING)
        events |= POLLOUT;
    fds.push_back({session_fd, events, 0});
    fds.push_back({signal_pipe_fd(), POLLIN, 0});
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
        context_.dispatching = true;
        for (int round = 0; round < kDispatchRounds; ++round) {
            errno = 0;  // see error_text
            if (ssh_event_dopoll(event_, 0) != SSH_OK)
                break;
        }
        context_.dispatching = false;
    }
    for (std::size_t i = 0; i < channels_.size(); ++i)
        channels_[i]->service(fds);
    release_channels(false);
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

int Connection::run()
{
    peer_ = login_.peer.ip + ":" + std::to_string(login_.peer.port);
    callbacks_.userdata = this;
    callbacks_.channel_open_request_session_function = on_channel_open;
    ssh_callbacks_init(&callbacks_);
    ssh_set_server_callbacks(session_, &callbacks_);
    int socket_fd = ssh_get_fd(session_);
    event_ = ssh_event_new();
    if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) {
        log_line("%s: out of memory", peer_.c_str());
        return 1;
    }
    // The listener's memory came along with the fork; handing back what is
    // free of it keeps an idle connection small.
    ::malloc_trim(0);
    log_line("%s: user \"%s\" %s: accepted", peer_.c_str(), printable(login_.user).c_str(), login_.method.c_str());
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
        "SSH_CONNECTION=" + login_.peer.ip + " " + std::to_string(login_.peer.port) + " " + local.ip + " " +
            std::to_string(local.port),
        "SSH_CLIENT=" + login_.peer.ip + " " + std::to_string(login_.peer.port) + " " + std::to_string(local.port),
    };
    context_.touch();
    take_queued_requests();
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
        if (!pump_session(timeout_ms))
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

int serve_logged_in(ssh_session session, const ConnectionSetup& setup, const LoggedIn& login)
{
    if (open_signal_pipe() != 0)
        return 1;
    catch_signals({SIGCHLD});
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Connection connection(setup, session, login);
    int status = connection.run();
    ssh_free(session);
    return status;
}

}  // namespace qg::ssh
