#include "listener.hpp"

#include "account.hpp"
#include "change_sender.hpp"
#include "connection.hpp"
#include "pre_login.hpp"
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

#include "credentials/verifier.hpp"
#include "foundation/files.hpp"
#include "foundation/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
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
#include <sys/file.h>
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
// that may exchange keys with a few clients; a connection beyond it waits
// a second for its retry.
constexpr int kListenBacklog = 256;
// Connections accepted in one turn of the loop, so that a flood of them
// never keeps the listener from the connections logging in.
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

// The one password check running, in a process of its own: a check takes
// seconds of the reader's processor, and one at a time, whoever asks, lets
// a crowd guessing passwords slow only itself while key logins go on.
struct PasswordCheck {
    pid_t pid = -1;
    int place = -1;  // the connection whose password it is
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
    void linger(qg::UniqueFd socket, std::int64_t now);
    void drain_turned_away(const std::vector<int>& readable);
    void begin_login(qg::UniqueFd socket, const SocketAddress& peer);
    void advance_logins(const std::vector<int>& ready);
    void heed(int place, LoginNews& news);
    void hand_over(int place, PreLogin& login);
    void close_login(int place);
    void start_check();
    void check_ended(int status);

    const ServerOptions& options_;
    const Account& account_;
    Bind bind_;
    ConnectionSetup setup_;
    std::vector<qg::UniqueFd> listeners_;
    std::map<int, std::unique_ptr<PreLogin>> logins_;  // by place
    int next_place_ = 0;
    std::deque<int> check_queue_;  // places whose passwords wait for their check
    PasswordCheck check_;
    std::vector<pid_t> sessions_;  // processes of logged-in clients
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

    // Before any fork: the logins and the sessions' processes write through
    // it. A server without its record still serves.
    servers::open_login_record();
    // A host key the server cannot use stops it at once, with the reason.
    // The listener serves every login itself; the processes of the clients
    // who logged in share OpenSSL's tables with it.
    ssh_init();
    if (make_bind(options_.host_key, bind_) != 0)
        return -1;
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

void Listener::run()
{
    while (!stop_signalled()) {
        std::vector<pollfd> fds;
        fds.push_back({signal_pipe_fd(), POLLIN, 0});
        for (const qg::UniqueFd& listener : listeners_)
            fds.push_back({listener.get(), POLLIN, 0});
        std::size_t first_login = fds.size();
        std::vector<int> polled;  // the places of the logins polled, in order
        for (const auto& [place, login] : logins_) {
            if (int fd = login->poll_fd(); fd >= 0) {
                fds.push_back({fd, login->poll_events(), 0});
                polled.push_back(place);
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
        for (const auto& [place, login] : logins_)
            if (std::int64_t due = login->deadline(); due != INT64_MAX)
                wake = std::min(wake.value_or(INT64_MAX), due);
        if (int summary_ms = summary_.next_flush_ms(std::chrono::steady_clock::now()); summary_ms >= 0)
            wake = std::min(wake.value_or(INT64_MAX), now + summary_ms);
        int timeout_ms = wake ? static_cast<int>(std::clamp<std::int64_t>(*wake - now + 1, 0, 60'000)) : -1;
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            drain_signal_pipe();
            reap_children([this](pid_t pid, int status) {
                if (pid == check_.pid)
                    check_ended(status);
                std::erase(sessions_, pid);
            });
        }
        std::vector<int> ready;
        for (std::size_t i = first_login; i < first_waiting; ++i)
            if (fds[i].revents)
                ready.push_back(polled[i - first_login]);
        advance_logins(ready);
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
            begin_login(std::move(socket), peer);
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
            auto login = logins_.find(*turn->ends);
            if (login == logins_.end())
                break;
            report_drop(login->second->peer().ip);
            close_login(*turn->ends);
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
        begin_login(std::move(served.socket), served.peer);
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
    linger(std::move(socket), now);
}

// Keeps a half-closed connection, turned away at the door or let go after
// too many failed attempts, until its client has read why.
void Listener::linger(qg::UniqueFd socket, std::int64_t now)
{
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

void Listener::begin_login(qg::UniqueFd socket, const SocketAddress& peer)
{
    int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int place = next_place_;
    next_place_ = next_place_ == INT_MAX ? 0 : next_place_ + 1;
    std::int64_t now = now_ms();
    auto login = std::make_unique<PreLogin>(setup_, peer, now);
    LoginNews news;
    login->start(bind_.get(), socket.release(), now, news);
    logins_[place] = std::move(login);
    limits_.started(place, peer.ip, now);
    heed(place, news);
}

// Lets the logins whose sockets are ready, or whose deadlines came, take
// their turns.
void Listener::advance_logins(const std::vector<int>& ready)
{
    std::int64_t now = now_ms();
    std::vector<int> due = ready;
    for (const auto& [place, login] : logins_)
        if (login->deadline() <= now && std::find(due.begin(), due.end(), place) == due.end())
            due.push_back(place);
    for (int place : due) {
        auto found = logins_.find(place);
        if (found == logins_.end())
            continue;
        LoginNews news;
        found->second->advance(now, news);
        heed(place, news);
    }
}

// What a login's turn told: its steps for the startup limits, a failed
// password for the penalties, a password to check, a login to hand over,
// an end.
void Listener::heed(int place, LoginNews& news)
{
    auto found = logins_.find(place);
    if (found == logins_.end())
        return;
    PreLogin& login = *found->second;
    std::int64_t now = now_ms();
    const std::string& source = login.peer().ip;
    if (news.stage)
        limits_.progressed(place, *news.stage, now);
    if (news.failed_password && penalties_.failed(source, now)) {
        log_line("%s: too many failed passwords; new connections refused for %lld seconds", source.c_str(),
                 static_cast<long long>((penalties_.shut_out(source, now) + 999) / 1000));
        drop_waiting_from(source);
    }
    if (!news.early_end.empty())
        log_summed(kEarlyEnds, source, news.early_end);
    if (news.lingering >= 0)
        linger(qg::UniqueFd(news.lingering), now);
    if (news.logged_in) {
        hand_over(place, login);
        return;
    }
    if (news.ended) {
        close_login(place);
        return;
    }
    if (news.wants_check) {
        check_queue_.push_back(place);
        start_check();
    }
}

// A client that has logged in gets a process of its own, which takes the
// session over as it stands; the listener keeps nothing of it.
void Listener::hand_over(int place, PreLogin& login)
{
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        log_line("%s: cannot fork for a connection: %s", login.peer().ip.c_str(), std::strerror(errno));
        close_login(place);
        return;
    }
    if (pid == 0) {
        // The session's process keeps only its socket, and dies with the
        // listener.
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        ::sigemptyset(&action.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            ::sigaction(sig, &action, nullptr);
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
            ::_exit(1);
        close_signal_pipe();
        listeners_.clear();
        waiting_.clear();
        turned_away_.clear();
        // The other logins' sessions stay in this copy of the listener's
        // memory, untouched but for their sockets, closed, and a password
        // waiting for its check, wiped.
        for (const auto& [other, pending] : logins_) {
            if (other == place)
                continue;
            if (ssh_get_fd(pending->session()) >= 0)
                ::close(ssh_get_fd(pending->session()));
            pending->forget_secrets();
        }
        ::_exit(serve_logged_in(login.session(), setup_, login.logged_in()));
    }
    sessions_.push_back(pid);
    limits_.logged_in(place, now_ms());
    login.handed_over();
    logins_.erase(place);
}

void Listener::close_login(int place)
{
    std::erase(check_queue_, place);
    limits_.ended(place, now_ms());
    logins_.erase(place);
}

// Starts the next password check when none runs. The check's process
// answers with its exit status alone; the password never leaves memory.
void Listener::start_check()
{
    while (check_.pid < 0 && !check_queue_.empty()) {
        int place = check_queue_.front();
        check_queue_.pop_front();
        auto found = logins_.find(place);
        if (found == logins_.end())
            continue;
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) {
            log_line("%s: cannot fork for a password check: %s", found->second->peer().ip.c_str(),
                     std::strerror(errno));
            close_login(place);
            continue;
        }
        if (pid == 0) {
            // Nothing of the clients' stays open in it: a socket the
            // listener closes meanwhile is closed at once.
            reset_for_exec();
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(2);
            // And one at a time with any other process that checks the
            // same verifier: it waits on the verifier's own lock.
            const char* verifier = setup_.password_file.c_str();
            int turn = ::open(verifier, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            while (turn >= 0 && ::flock(turn, LOCK_EX) != 0 && errno == EINTR) {
            }
            ::_exit(password_matches(verifier, found->second->password()) ? 0 : 1);
        }
        check_ = {pid, place};
        limits_.progressed(place, StartupLimits::Stage::checking, now_ms());
    }
}

void Listener::check_ended(int status)
{
    int place = check_.place;
    check_ = {};
    auto found = logins_.find(place);
    if (found != logins_.end()) {
        LoginNews news;
        found->second->checked(WIFEXITED(status) && WEXITSTATUS(status) == 0, now_ms(), news);
        heed(place, news);
    }
    start_check();
}

// Ends every connection and everything they started: SIGTERM first, which
// each connection passes on to its sessions, then SIGKILL for whatever is
// left after two seconds, orphans adopted by this subreaper included.
void Listener::stop()
{
    listeners_.clear();
    waiting_.clear();
    turned_away_.clear();
    logins_.clear();
    for (pid_t pid : sessions_)
        ::kill(pid, SIGTERM);
    if (check_.pid > 0)
        ::kill(check_.pid, SIGKILL);
    signal_children(SIGTERM);
    for (int round = 0; round < 200; ++round) {
        reap_children([this](pid_t pid, int) { std::erase(sessions_, pid); });
        if (signal_children(0) == 0)
            break;
        if (round == 100)
            signal_children(SIGKILL);
        pause_ms(10);
    }
    signal_children(SIGKILL);
    reap_children([](pid_t, int) {});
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
