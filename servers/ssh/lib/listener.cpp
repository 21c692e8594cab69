#include "listener.hpp"

#include "account.hpp"
#include "change_sender.hpp"
#include "connection.hpp"
#include "diag.hpp"
#include "door_refusal.hpp"
#include "login_notes.hpp"
#include "login_record_writer.hpp"
#include "socket_address.hpp"
#include "process_tools.hpp"
#include "repeat_summary.hpp"
#include "server_bind.hpp"
#include "signal_pipe.hpp"
#include "source_penalties.hpp"
#include "startup_limits.hpp"

#include "foundation/files.hpp"
#include "foundation/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qg::ssh {

namespace {

// Connections the kernel holds until the listener accepts them. The
// listener accepts at once whatever the load, closing what it cannot keep,
// so this only has to cover a burst between two turns of its loop, one
// that may start a few processes; a connection beyond it waits a second
// for its retry.
constexpr int kListenBacklog = 256;
// Connections accepted in one turn of the loop, so that a flood of them
// never keeps the listener from its connections' news.
constexpr int kAcceptsPerTurn = 256;
// A connection that waits for its turn waits no longer than it would have
// had to log in.
constexpr std::int64_t kMaxWaitMs = kLoginGraceSeconds * 1000;
// Refused connections are reported at most this often, so that a flood
// cannot fill the log, which lives in the reader's memory.
constexpr std::int64_t kDropReportMs = 10'000;
// What the log sums up per address: the first of each from an address is
// logged in full, the rest once per window.
constexpr char kEarlyEnds[] = "connections closed before logging in";
constexpr char kDrops[] = "connections dropped to make room for others logging in";
// A connection turned away at the door is half-closed and drained for this
// long: closed with the client's banner unread, it would be reset, and the
// client would lose the reason before reading it. Only so many linger; an
// address that floods loses only its own reasons.
constexpr std::int64_t kTurnAwayLingerMs = 2'000;
constexpr std::size_t kMaxTurnedAway = 32;

// The stage a letter of a child's news tells.
std::optional<StartupLimits::Stage> stage_of(char news)
{
    switch (news) {
    case 'K': return StartupLimits::Stage::keys;
    case 'U': return StartupLimits::Stage::asking;
    case 'W': return StartupLimits::Stage::password_queued;
    case 'C': return StartupLimits::Stage::checking;
    default: return {};
    }
}

// Milliseconds of a monotonic clock: the listener's time, which no change
// of the reader's clock disturbs.
std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string describe(const ListenAddress& address)
{
    if (address.host.empty())
        return "*:" + address.port;
    if (address.host.find(':') != std::string::npos)
        return "[" + address.host + "]:" + address.port;
    return address.host + ":" + address.port;
}

// Every address the name resolves to, so that an empty host listens on
// both IPv4 and IPv6 where the reader has them.
int open_listeners(const ListenAddress& address, std::vector<qg::UniqueFd>& listeners)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(address.host.empty() ? nullptr : address.host.c_str(), address.port.c_str(), &hints,
                           &found);
    if (rc != 0)
        return complain("cannot listen on %s: %s", describe(address).c_str(), ::gai_strerror(rc));
    int opened = 0;
    int error = 0;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        qg::UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int on = 1;
        if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            (entry->ai_family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
            ::bind(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
            error = errno;
            continue;
        }
        listeners.push_back(std::move(fd));
        ++opened;
    }
    ::freeaddrinfo(found);
    if (opened == 0)
        return complain("cannot listen on %s: %s", describe(address).c_str(), std::strerror(error));
    return 0;
}

int write_pid_file(const std::string& path)
{
    qg::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return complain("cannot write pid file %s: %s", path.c_str(), std::strerror(errno));
    std::string text = std::to_string(::getpid()) + "\n";
    if (!qg::write_all(fd.get(), text.data(), text.size()) || !fd.close())
        return complain("cannot write pid file %s: %s", path.c_str(), std::strerror(errno));
    return 0;
}

struct ConnectionChild {
    int login_fd = -1;  // the child's news until it has logged its client in or ended
    std::string source; // the client's address
    std::string line;   // a line of news being read
    bool in_line = false;
};

// A connection accepted while it could not log in at once; it is served
// when its turn comes.
struct WaitingConnection {
    qg::UniqueFd socket;
    SocketAddress peer;
    std::int64_t since = 0;
};

// A connection told why it is turned away, kept until its client has read
// the reason and closed, or the linger time is over.
struct TurnedAway {
    qg::UniqueFd socket;
    std::int64_t since = 0;
};

// Connections closed unserved, counted and reported now and then.
struct DropCount {
    std::size_t count = 0;
    std::int64_t last_report = 0;
    bool reported = false;

    // True when it is time to report the count, which then starts again.
    bool add(std::int64_t now)
    {
        ++count;
        if (reported && now - last_report < kDropReportMs)
            return false;
        reported = true;
        last_report = now;
        return true;
    }
};

class Listener {
public:
    Listener(const ServerOptions& options, const Account& account) : options_(options), account_(account) {}
    int start();
    void run();
    void stop();

private:
    void accept_from(int listen_fd);
    void take_turns();
    void drop_waiting(const std::vector<int>& hung_up);
    void drop_waiting_from(const std::string& source);
    void report_drop(const std::string& source);
    void log_summed(const char* what, const std::string& source, const std::string& line);
    void log_summaries(bool all);
    void turn_away(qg::UniqueFd socket, std::int64_t penalty_ms, const std::string& source, std::int64_t now);
    void drain_turned_away(const std::vector<int>& readable);
    void spawn(qg::UniqueFd socket, const SocketAddress& peer);
    void read_news(pid_t pid, ConnectionChild& child);
    // The child logged its client in, or ended before: its place among the
    // connections logging in is free.
    void release(pid_t pid, ConnectionChild& child, bool logged_in);
    void forget(pid_t pid);

    const ServerOptions& options_;
    const Account& account_;
    Bind bind_;
    ConnectionSetup setup_;
    std::vector<qg::UniqueFd> listeners_;
    std::map<pid_t, ConnectionChild> children_;
    StartupLimits limits_;
    servers::SourcePenalties penalties_;
    std::deque<WaitingConnection> waiting_;
    std::deque<TurnedAway> turned_away_;
    DropCount refused_;
    servers::RepeatSummary summary_;
};

int Listener::start()
{
    std::string keys_dir = options_.keys_dir.empty() ? account_.home + "/.ssh" : options_.keys_dir;
    setup_.options = &options_;
    setup_.account = &account_;
    setup_.authorized_keys = keys_dir + "/authorized_keys";
    if (const char* verifier = ::getenv("QUILLGATE_PASSWORD_FILE"))
        setup_.password_file = verifier;

    // Before any fork: every connection's process writes through it. A
    // server without its record still serves.
    servers::open_login_record();
    // A host key the server cannot use stops it at once, with the reason.
    // OpenSSL's tables then cost the listener some 250 KiB at rest, once,
    // rather than every connection's process as much.
    ssh_init();
    if (make_bind(options_.host_key, bind_) != 0)
        return -1;
    setup_.bind = bind_.get();
    for (const ListenAddress& address : options_.listen)
        if (open_listeners(address, listeners_) != 0)
            return -1;
    if (!options_.pid_file.empty() && write_pid_file(options_.pid_file) != 0)
        return -1;
    std::string where;
    for (const ListenAddress& address : options_.listen)
        where += (where.empty() ? "" : ", ") + describe(address);
    log_line("listening on %s", where.c_str());
    return 0;
}

void Listener::release(pid_t pid, ConnectionChild& child, bool logged_in)
{
    if (child.login_fd < 0)
        return;
    ::close(child.login_fd);
    child.login_fd = -1;
    if (logged_in)
        limits_.logged_in(pid, now_ms());
    else
        limits_.ended(pid, now_ms());
}

// What a child logging in tells: how far it has come ("K" keys exchanged,
// "U" a login asked for, "W" a password waiting for its check, "C" the
// check running), "F" for each failed password, "A" once its client has
// logged in, "L" and a line for an end before any login attempt, the end of
// the pipe when it ended.
void Listener::read_news(pid_t pid, ConnectionChild& child)
{
    char news[512];
    ssize_t got = 0;
    while (child.login_fd >= 0 && (got = ::read(child.login_fd, news, sizeof news)) != 0) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return;
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (child.in_line) {
                if (news[i] != '\n') {
                    child.line += news[i];
                    continue;
                }
                log_summed(kEarlyEnds, child.source, child.line);
                child.line.clear();
                child.in_line = false;
                continue;
            }
            if (news[i] == 'L')
                child.in_line = true;
            if (news[i] == 'A') {
                release(pid, child, true);
                return;
            }
            if (std::optional<StartupLimits::Stage> stage = stage_of(news[i]))
                limits_.progressed(pid, *stage, now_ms());
            if (news[i] == 'F')
                limits_.progressed(pid, StartupLimits::Stage::asking, now_ms());
            if (news[i] == 'F' && penalties_.failed(child.source, now_ms())) {
                log_line("%s: too many failed passwords; new connections refused for %lld seconds",
                         child.source.c_str(),
                         static_cast<long long>((penalties_.shut_out(child.source, now_ms()) + 999) / 1000));
                drop_waiting_from(child.source);
            }
        }
    }
    release(pid, child, false);
}

void Listener::log_summed(const char* what, const std::string& source, const std::string& line)
{
    std::vector<std::string> lines;
    bool in_full = summary_.note(what, source, std::chrono::steady_clock::now(), lines);
    for (const std::string& summed : lines)
        log_line("%s", summed.c_str());
    if (in_full)
        log_line("%s", line.c_str());
}

void Listener::log_summaries(bool all)
{
    std::vector<std::string> lines;
    summary_.flush(std::chrono::steady_clock::now(), all, lines);
    for (const std::string& summed : lines)
        log_line("%s", summed.c_str());
}

void Listener::forget(pid_t pid)
{
    auto found = children_.find(pid);
    if (found == children_.end())
        return;
    read_news(pid, found->second);
    release(pid, found->second, false);
    children_.erase(found);
}

void Listener::run()
{
    while (!stop_signalled()) {
        std::vector<pollfd> fds;
        fds.push_back({signal_pipe_fd(), POLLIN, 0});
        for (const qg::UniqueFd& listener : listeners_)
            fds.push_back({listener.get(), POLLIN, 0});
        std::size_t first_login = fds.size();
        std::vector<pid_t> owners;
        for (const auto& [pid, child] : children_) {
            if (child.login_fd >= 0) {
                fds.push_back({child.login_fd, POLLIN, 0});
                owners.push_back(pid);
            }
        }
        std::size_t first_waiting = fds.size();
        for (const WaitingConnection& waiting : waiting_)
            fds.push_back({waiting.socket.get(), POLLRDHUP, 0});
        std::size_t first_turned = fds.size();
        for (const TurnedAway& turned : turned_away_)
            fds.push_back({turned.socket.get(), POLLIN, 0});
        // Wake for the first waiting connection that waited too long, and
        // for the next connection logging in that another may take the
        // place of.
        std::int64_t now = now_ms();
        std::optional<std::int64_t> wake = limits_.next_change(now);
        if (!waiting_.empty())
            wake = std::min(wake.value_or(INT64_MAX), waiting_.front().since + kMaxWaitMs);
        if (!turned_away_.empty())
            wake = std::min(wake.value_or(INT64_MAX), turned_away_.front().since + kTurnAwayLingerMs);
        if (int summary_ms = summary_.next_flush_ms(std::chrono::steady_clock::now()); summary_ms >= 0)
            wake = std::min(wake.value_or(INT64_MAX), now + summary_ms);
        int timeout_ms = wake ? static_cast<int>(std::clamp<std::int64_t>(*wake - now + 1, 0, 60'000)) : -1;
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            drain_signal_pipe();
            reap_children([this](pid_t pid, int) { forget(pid); });
        }
        for (std::size_t i = first_login; i < first_waiting; ++i) {
            if (!fds[i].revents)
                continue;
            auto found = children_.find(owners[i - first_login]);
            if (found != children_.end())
                read_news(found->first, found->second);
        }
        std::vector<int> hung_up;
        for (std::size_t i = first_waiting; i < first_turned; ++i)
            if (fds[i].revents)
                hung_up.push_back(fds[i].fd);
        drop_waiting(hung_up);
        std::vector<int> readable;
        for (std::size_t i = first_turned; i < fds.size(); ++i)
            if (fds[i].revents)
                readable.push_back(fds[i].fd);
        drain_turned_away(readable);
        for (std::size_t i = 1; i < first_login; ++i)
            if (fds[i].revents & POLLIN)
                accept_from(fds[i].fd);
        take_turns();
        log_summaries(false);
    }
    log_summaries(true);
}

void Listener::accept_from(int listen_fd)
{
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        sockaddr_storage storage = {};
        socklen_t length = sizeof storage;
        qg::UniqueFd socket(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC));
        if (!socket)
            return;
        // The address comes with the connection: asked for later, it is
        // gone once the client has reset it.
        SocketAddress peer = address_of(storage);
        std::int64_t now = now_ms();
        if (std::int64_t penalty = penalties_.shut_out(peer.ip, now); penalty > 0) {
            turn_away(std::move(socket), penalty, peer.ip, now);
            if (refused_.add(now)) {
                log_line("connections refused from addresses shut out after failed passwords: %zu, the last "
                         "from %s",
                         refused_.count, peer.ip.c_str());
                refused_.count = 0;
            }
            continue;
        }
        limits_.arrives(peer.ip, now);
        StartupLimits::Admitted admitted = limits_.admit(peer.ip, now);
        switch (admitted.admission) {
        case StartupLimits::Admission::serve:
            spawn(std::move(socket), peer);
            break;
        case StartupLimits::Admission::wait:
            if (admitted.closes) {
                auto closed = std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingConnection& w) {
                    return w.socket.get() == *admitted.closes;
                });
                if (closed != waiting_.end()) {
                    report_drop(closed->peer.ip);
                    limits_.stops_waiting(closed->socket.get());
                    waiting_.erase(closed);
                }
            }
            limits_.waits(socket.get(), peer.ip, now);
            waiting_.push_back({std::move(socket), peer, now});
            break;
        case StartupLimits::Admission::drop:
            report_drop(peer.ip);
            break;
        }
    }
}

// Serves waiting connections while there is a place for them, free or
// taken from a connection still logging in.
void Listener::take_turns()
{
    while (std::optional<StartupLimits::Turn> turn = limits_.next_turn(now_ms())) {
        if (turn->ends) {
            auto child = children_.find(*turn->ends);
            if (child == children_.end())
                break;
            // It may have logged in meanwhile; then its place is free anyway.
            read_news(child->first, child->second);
            if (child->second.login_fd >= 0) {
                ::kill(child->first, SIGTERM);
                report_drop(child->second.source);
                release(child->first, child->second, false);
            }
            continue;
        }
        auto waiting = std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingConnection& w) {
            return w.socket.get() == turn->serves;
        });
        if (waiting == waiting_.end())
            break;
        WaitingConnection served = std::move(*waiting);
        waiting_.erase(waiting);
        limits_.stops_waiting(served.socket.get());
        spawn(std::move(served.socket), served.peer);
    }
}

// Closes the waiting connections whose clients gave up, and those that
// waited too long.
void Listener::drop_waiting(const std::vector<int>& hung_up)
{
    std::int64_t now = now_ms();
    std::erase_if(waiting_, [&](const WaitingConnection& waiting) {
        bool gone = std::find(hung_up.begin(), hung_up.end(), waiting.socket.get()) != hung_up.end();
        if (!gone && now - waiting.since < kMaxWaitMs)
            return false;
        limits_.stops_waiting(waiting.socket.get());
        return true;
    });
}

void Listener::drop_waiting_from(const std::string& source)
{
    std::erase_if(waiting_, [&](const WaitingConnection& waiting) {
        if (waiting.peer.ip != source)
            return false;
        limits_.stops_waiting(waiting.socket.get());
        return true;
    });
}

void Listener::turn_away(qg::UniqueFd socket, std::int64_t penalty_ms, const std::string& source, std::int64_t now)
{
    auto seconds = static_cast<unsigned>((penalty_ms + 999) / 1000);
    keep_penalised(source, seconds);
    std::string refusal = door_refusal(penalty_text(seconds));
    // A new connection's send buffer takes these few bytes at once; one
    // that would not is no client worth waiting for.
    if (::send(socket.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(refusal.size()))
        return;
    ::shutdown(socket.get(), SHUT_WR);
    if (turned_away_.size() >= kMaxTurnedAway)
        turned_away_.pop_front();
    turned_away_.push_back({std::move(socket), now});
}

// Reads and drops what the turned-away clients send, and closes those that
// closed or lingered long enough.
void Listener::drain_turned_away(const std::vector<int>& readable)
{
    std::int64_t now = now_ms();
    std::erase_if(turned_away_, [&](const TurnedAway& turned) {
        if (std::find(readable.begin(), readable.end(), turned.socket.get()) != readable.end()) {
            char discard[1024];
            ssize_t got = ::recv(turned.socket.get(), discard, sizeof discard, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                return true;
        }
        return now - turned.since >= kTurnAwayLingerMs;
    });
}

void Listener::report_drop(const std::string& source)
{
    log_summed(kDrops, source, "too many connections logging in at once: one from " + source + " dropped");
}

void Listener::spawn(qg::UniqueFd socket, const SocketAddress& peer)
{
    int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int login[2];
    if (::pipe2(login, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_line("cannot make a pipe for a connection: %s", std::strerror(errno));
        return;
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        log_line("cannot fork for a connection: %s", std::strerror(errno));
        ::close(login[0]);
        ::close(login[1]);
        return;
    }
    if (pid == 0) {
        // The connection's process keeps only its socket and its end of
        // the login pipe, and dies with the listener.
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        ::sigemptyset(&action.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            ::sigaction(sig, &action, nullptr);
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
            ::_exit(1);
        close_signal_pipe();
        ::close(login[0]);
        listeners_.clear();
        waiting_.clear();
        turned_away_.clear();
        for (auto& [other, child] : children_)
            if (child.login_fd >= 0)
                ::close(child.login_fd);
        setup_.auth_notify_fd = login[1];
        setup_.peer = peer;
        int socket_fd = socket.release();
        ::_exit(serve_connection(socket_fd, setup_));
    }
    ::close(login[1]);
    children_[pid] = ConnectionChild{login[0], peer.ip, {}, false};
    limits_.started(pid, peer.ip, now_ms());
}

// Ends every connection and everything they started: SIGTERM first, which
// each connection passes on to its sessions, then SIGKILL for whatever is
// left after two seconds, orphans adopted by this subreaper included.
void Listener::stop()
{
    listeners_.clear();
    waiting_.clear();
    turned_away_.clear();
    for (const auto& [pid, child] : children_)
        ::kill(pid, SIGTERM);
    signal_children(SIGTERM);
    for (int round = 0; round < 200; ++round) {
        reap_children([this](pid_t pid, int) { forget(pid); });
        if (children_.empty() && signal_children(0) == 0)
            break;
        if (round == 100)
            signal_children(SIGKILL);
        pause_ms(10);
    }
    signal_children(SIGKILL);
    reap_children([this](pid_t pid, int) { forget(pid); });
}

}  // namespace

int run_server(const ServerOptions& options)
{
    Account account;
    if (current_account(account) != 0)
        return 1;
    if (open_signal_pipe() != 0) {
        complain("cannot make a pipe: %s", std::strerror(errno));
        return 1;
    }
    catch_signals({SIGTERM, SIGINT, SIGHUP, SIGCHLD});
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    qg::servers::open_change_sender();
    Listener listener(options, account);
    if (listener.start() != 0)
        return 1;
    listener.run();
    listener.stop();
    // The pid file stays, with the log, as the record of the session.
    log_line("stopped");
    return 0;
}

}  // namespace qg::ssh
