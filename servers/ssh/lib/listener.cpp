#include "listener.hpp"

#include "account.hpp"
#include "connection.hpp"
#include "diag.hpp"
#include "socket_address.hpp"
#include "process_tools.hpp"
#include "server_bind.hpp"
#include "signal_pipe.hpp"
#include "startup_limits.hpp"

#include "foundation/files.hpp"
#include "foundation/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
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
#include <poll.h>
#include <random>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qg::ssh {

namespace {

// Connections the kernel holds while the listener, at its full count of
// connections logging in, stops accepting; a client beyond them retries
// its connection by itself.
constexpr int kListenBacklog = 16;
// A connection that waits for its address's turn waits no longer than it
// would have had to log in.
constexpr unsigned kMaxWaitSeconds = kLoginGraceSeconds;
// Dropped connections are reported at most this often, so that a flood
// cannot fill the log, which lives in the reader's memory.
constexpr unsigned kDropReportSeconds = 10;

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

// OpenSSL and libssh are set up only in the connections' processes, never
// in the listener, which stays as small as a process that links them can
// be. The host key is read once at start in a short-lived child, so that a
// key the server cannot use still stops it at once, with the reason.
int check_host_key(const std::string& path)
{
    pid_t pid = ::fork();
    if (pid < 0)
        return complain("cannot fork: %s", std::strerror(errno));
    if (pid == 0) {
        ssh_init();
        Bind bind;
        ::_exit(make_bind(path, bind) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

struct ConnectionChild {
    int login_fd = -1;  // readable once the child logged its client in, or ended
    std::string source; // the client's address
};

// A connection accepted while its address had as many logging in as it
// may; it is served when one of those logs in or ends.
struct WaitingConnection {
    qg::UniqueFd socket;
    std::string source;
    std::time_t since = 0;
};

// The random drop needs numbers an attacker cannot foresee, not secrets:
// the kernel's random bytes for this process seed a plain generator.
std::minstd_rand seeded_generator()
{
    std::uint32_t seed = 0;
    if (const auto* bytes = reinterpret_cast<const unsigned char*>(::getauxval(AT_RANDOM)))
        std::memcpy(&seed, bytes, sizeof seed);
    return std::minstd_rand(seed ^ static_cast<std::uint32_t>(::getpid()));
}

class Listener {
public:
    Listener(const ServerOptions& options, const Account& account) : options_(options), account_(account) {}
    int start();
    void run();
    void stop();

private:
    void accept_from(int listen_fd);
    void serve_waiting();
    void drop_waiting(const std::vector<int>& hung_up);
    void report_drop(const std::string& source);
    void spawn(qg::UniqueFd socket, const std::string& source);
    void logged_in_or_ended(ConnectionChild& child);
    void forget(pid_t pid);

    const ServerOptions& options_;
    const Account& account_;
    ConnectionSetup setup_;
    std::vector<qg::UniqueFd> listeners_;
    std::map<pid_t, ConnectionChild> children_;
    StartupLimits limits_;
    std::deque<WaitingConnection> waiting_;
    std::minstd_rand random_ = seeded_generator();
    std::size_t dropped_ = 0;
    std::time_t last_drop_report_ = 0;
};

int Listener::start()
{
    std::string keys_dir = options_.keys_dir.empty() ? account_.home + "/.ssh" : options_.keys_dir;
    setup_.options = &options_;
    setup_.account = &account_;
    setup_.authorized_keys = keys_dir + "/authorized_keys";
    if (const char* verifier = ::getenv("QUILLGATE_PASSWORD_FILE"))
        setup_.password_file = verifier;

    if (check_host_key(options_.host_key) != 0)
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

// The child logged its client in, or ended before: its place among the
// connections logging in is free.
void Listener::logged_in_or_ended(ConnectionChild& child)
{
    if (child.login_fd < 0)
        return;
    ::close(child.login_fd);
    child.login_fd = -1;
    limits_.logged_in_or_ended(child.source);
}

void Listener::forget(pid_t pid)
{
    auto found = children_.find(pid);
    if (found == children_.end())
        return;
    logged_in_or_ended(found->second);
    children_.erase(found);
}

void Listener::run()
{
    while (!stop_signalled()) {
        std::vector<pollfd> fds;
        fds.push_back({signal_pipe_fd(), POLLIN, 0});
        // At the full count new connections wait in the listen backlog.
        if (limits_.accepting())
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
        int timeout_ms = -1;
        for (const WaitingConnection& waiting : waiting_)
            fds.push_back({waiting.socket.get(), POLLRDHUP, 0});
        if (!waiting_.empty()) {
            long left = static_cast<long>(waiting_.front().since + kMaxWaitSeconds - std::time(nullptr));
            timeout_ms = static_cast<int>(std::max(left, 0L) * 1000 + 1000);
        }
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
                logged_in_or_ended(found->second);
        }
        std::vector<int> hung_up;
        for (std::size_t i = first_waiting; i < fds.size(); ++i)
            if (fds[i].revents)
                hung_up.push_back(fds[i].fd);
        drop_waiting(hung_up);
        serve_waiting();
        for (std::size_t i = 1; i < first_login; ++i)
            if (fds[i].revents & POLLIN)
                accept_from(fds[i].fd);
    }
}

void Listener::accept_from(int listen_fd)
{
    while (limits_.accepting()) {
        sockaddr_storage peer = {};
        socklen_t length = sizeof peer;
        qg::UniqueFd socket(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!socket)
            return;
        std::string source = address_of(peer).ip;
        switch (limits_.admit(source, static_cast<unsigned>(random_() % 100))) {
        case StartupLimits::Admission::serve:
            spawn(std::move(socket), source);
            break;
        case StartupLimits::Admission::wait:
            limits_.waits(source);
            waiting_.push_back({std::move(socket), source, std::time(nullptr)});
            break;
        case StartupLimits::Admission::drop:
            report_drop(source);
            break;
        }
    }
}

// Serves waiting connections, oldest first, whose address has room again.
void Listener::serve_waiting()
{
    for (auto it = waiting_.begin(); it != waiting_.end() && limits_.accepting();) {
        if (!limits_.may_serve(it->source)) {
            ++it;
            continue;
        }
        WaitingConnection waiting = std::move(*it);
        it = waiting_.erase(it);
        limits_.stops_waiting(waiting.source);
        spawn(std::move(waiting.socket), waiting.source);
    }
}

// Closes the waiting connections whose clients gave up, and those that
// waited too long.
void Listener::drop_waiting(const std::vector<int>& hung_up)
{
    std::time_t now = std::time(nullptr);
    std::erase_if(waiting_, [&](const WaitingConnection& waiting) {
        bool gone = std::find(hung_up.begin(), hung_up.end(), waiting.socket.get()) != hung_up.end();
        if (!gone && now - waiting.since < static_cast<std::time_t>(kMaxWaitSeconds))
            return false;
        limits_.stops_waiting(waiting.source);
        return true;
    });
}

void Listener::report_drop(const std::string& source)
{
    ++dropped_;
    std::time_t now = std::time(nullptr);
    if (now - last_drop_report_ < static_cast<std::time_t>(kDropReportSeconds))
        return;
    log_line("too many connections logging in at once: %zu dropped, the last from %s", dropped_, source.c_str());
    dropped_ = 0;
    last_drop_report_ = now;
}

void Listener::spawn(qg::UniqueFd socket, const std::string& source)
{
    int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int login[2];
    if (::pipe2(login, O_CLOEXEC) != 0) {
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
        for (auto& [other, child] : children_)
            if (child.login_fd >= 0)
                ::close(child.login_fd);
        setup_.auth_notify_fd = login[1];
        int socket_fd = socket.release();
        ::_exit(serve_connection(socket_fd, setup_));
    }
    ::close(login[1]);
    children_[pid] = ConnectionChild{login[0], source};
    limits_.started(source);
}

// Ends every connection and everything they started: SIGTERM first, which
// each connection passes on to its sessions, then SIGKILL for whatever is
// left after two seconds, orphans adopted by this subreaper included.
void Listener::stop()
{
    listeners_.clear();
    waiting_.clear();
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
