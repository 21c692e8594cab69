// The FTP server: "vsftpd CONFIG". Stays in the foreground, logs to
// standard error, runs every client connection in a process of its own and
// ends with all of them on SIGTERM, SIGINT or SIGHUP.
#include "server.hpp"

#include "change_sender.hpp"
#include "login_record_writer.hpp"
#include "repeat_summary.hpp"

#include "foundation/process.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qg::UniqueFd;
using qg::report_error;
using qg::ftp::log_line;

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }
void on_child(int) {}

struct Client {
    pid_t pid;
    in_addr_t address;
    std::chrono::steady_clock::time_point since;
    bool logged_in = false;
};

// An address whose connection was dropped to make room; it may not take a
// place from anybody else for a while, or two waiting clients could push
// each other, and the owner, out in turn.
struct Dropped {
    in_addr_t address;
    std::chrono::steady_clock::time_point when;
};
constexpr std::chrono::seconds kDropMemory{qg::ftp::kLoginSeconds};
constexpr std::size_t kMaxDropped = 256;

struct Listener {
    std::vector<Client> clients;
    std::vector<Dropped> dropped;
    qg::servers::RepeatSummary summary;
    int notices = -1;  // read end of the login notices
};

void log_summaries(std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
        log_line("%s", line.c_str());
    lines.clear();
}

// Logs an event in full, or counts it when the address repeats it.
void log_event(Listener& l, const char* what, const char* address, const std::string& line)
{
    std::vector<std::string> lines;
    bool in_full = l.summary.note(what, address, std::chrono::steady_clock::now(), lines);
    log_summaries(lines);
    if (in_full)
        log_line("%s", line.c_str());
}

void read_login_notices(Listener& l)
{
    pid_t pids[64];
    for (;;) {
        ssize_t got = ::read(l.notices, pids, sizeof pids);
        if (got <= 0)
            return;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(pid_t); ++i)
            for (Client& c : l.clients)
                if (c.pid == pids[i])
                    c.logged_in = true;
    }
}

// With every place taken, a newcomer from an address that holds none (and
// lost none lately) takes the place of a client still waiting to log in:
// one from the address holding the most, the longest waiting among them.
// Logged-in sessions always stay.
bool make_room(Listener& l, in_addr_t newcomer)
{
    auto now = std::chrono::steady_clock::now();
    std::erase_if(l.dropped, [&](const Dropped& d) { return now - d.when >= kDropMemory; });
    auto holds = [&](in_addr_t address) {
        return std::count_if(l.clients.begin(), l.clients.end(), [&](const Client& c) { return c.address == address; });
    };
    if (holds(newcomer) != 0 ||
        std::any_of(l.dropped.begin(), l.dropped.end(), [&](const Dropped& d) { return d.address == newcomer; }))
        return false;
    read_login_notices(l);
    auto victim = l.clients.end();
    for (auto c = l.clients.begin(); c != l.clients.end(); ++c) {
        if (c->logged_in)
            continue;
        if (victim == l.clients.end() || holds(c->address) > holds(victim->address) ||
            (holds(c->address) == holds(victim->address) && c->since < victim->since))
            victim = c;
    }
    if (victim == l.clients.end())
        return false;
    char text[INET_ADDRSTRLEN];
    in_addr address{victim->address};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    log_event(l, "connections dropped while waiting for a login", text,
              std::string("dropped client \"") + text + "\" waiting for a login: max_clients reached");
    // Its process ends with the connection; it is reaped as usual.
    ::kill(victim->pid, SIGKILL);
    if (l.dropped.size() >= kMaxDropped)
        l.dropped.erase(l.dropped.begin());
    l.dropped.push_back({victim->address, now});
    l.clients.erase(victim);
    return true;
}

int open_listener(const qg::ftp::Config& config, UniqueFd& out)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(config.listen_port));
    ::inet_pton(AF_INET, config.listen_address.c_str(), &address.sin_addr);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int one = 1;
    if (!fd)
        return report_error("socket: %s", std::strerror(errno));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 32) != 0)
        return report_error("cannot listen on %s:%u: %s", config.listen_address.c_str(), config.listen_port,
                            std::strerror(errno));
    out = std::move(fd);
    return 0;
}

void reap(std::vector<Client>& clients)
{
    for (;;) {
        int status;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        std::erase_if(clients, [pid](const Client& c) { return c.pid == pid; });
    }
}

void signal_descendants(const std::vector<Client>& clients, int sig)
{
    // Orphaned session processes are ours too: we are their subreaper.
    // Kernels without the children list still let us reach our clients.
    if (qg::signal_children(sig) > 0)
        return;
    for (const Client& c : clients)
        ::kill(c.pid, sig);
}

// Ends every process below the server: SIGTERM first, SIGKILL after half
// a second for anything still there.
void shut_down(std::vector<Client>& clients)
{
    for (int pass = 0;; ++pass) {
        reap(clients);
        int status;
        if (::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD)
            return;
        signal_descendants(clients, pass < 25 ? SIGTERM : SIGKILL);
        struct timespec pause = {0, 20'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// Sends a refusal to a connection that is not taken on, without waiting.
void refuse(int fd, const char* text)
{
    ssize_t ignored = ::send(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
}

void accept_clients(const qg::ftp::Server& server, int listener, Listener& l, const sigset_t& run_mask)
{
    const qg::ftp::Config& config = server.config;
    std::vector<Client>& clients = l.clients;
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        UniqueFd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!fd)
            return;
        if (peer.sin_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        auto same = std::count_if(clients.begin(), clients.end(),
                                  [&](const Client& c) { return c.address == peer.sin_addr.s_addr; });
        if (config.max_clients != 0 && clients.size() >= config.max_clients &&
            !make_room(l, peer.sin_addr.s_addr)) {
            log_event(l, "connections refused", text,
                      std::string("refused client \"") + text + "\": max_clients reached");
            refuse(fd.get(), "421 There are too many connected users, please try later.\r\n");
            continue;
        }
        if (config.max_per_ip != 0 && static_cast<std::uint32_t>(same) >= config.max_per_ip) {
            log_event(l, "connections refused", text,
                      std::string("refused client \"") + text + "\": max_per_ip reached");
            refuse(fd.get(), "421 There are too many connections from your internet address.\r\n");
            continue;
        }
        pid_t self = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) {
            log_line("fork: %s", std::strerror(errno));
            refuse(fd.get(), "421 Service not available, try later.\r\n");
            continue;
        }
        if (pid == 0) {
            ::close(listener);
            ::close(l.notices);
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
                ::signal(sig, SIG_DFL);
            ::signal(SIGPIPE, SIG_IGN);
            ::sigprocmask(SIG_SETMASK, &run_mask, nullptr);
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
            qg::ftp::run_connection(server, fd.release(), peer, self);
        }
        clients.push_back({pid, peer.sin_addr.s_addr, std::chrono::steady_clock::now()});
        log_event(l, "connections", text, std::string("CONNECT: Client \"") + text + "\"");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CONFIG\n", argc > 0 ? argv[0] : "vsftpd");
        return 1;
    }
    qg::ftp::Config config;
    qg::ftp::Server server;
    if (qg::ftp::load_config(argv[1], config) != 0 || qg::ftp::prepare_server(config, server) != 0)
        return 1;
    qg::servers::open_change_sender();
    // Names in listings and the log are UTC, the same inside a chroot.
    ::setenv("TZ", "UTC0", 1);
    ::tzset();

    sigset_t handled, run_mask;
    sigemptyset(&handled);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&handled, sig);
    ::sigprocmask(SIG_BLOCK, &handled, &run_mask);
    struct sigaction stop{};
    stop.sa_handler = on_stop;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &stop, nullptr);
    struct sigaction child{};
    child.sa_handler = on_child;
    child.sa_flags = SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &child, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Session processes whose parent died come back to us, so none can
    // outlive the server.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    UniqueFd listener;
    if (open_listener(config, listener) != 0)
        return 1;
    // Before any fork: every session process writes through it, the
    // privileged ones included. A server without its record still serves.
    qg::servers::open_login_record();
    Listener l;
    int notices[2];
    if (::pipe2(notices, O_CLOEXEC | O_NONBLOCK) != 0) {
        report_error("pipe: %s", std::strerror(errno));
        return 1;
    }
    l.notices = notices[0];
    server.login_notices = notices[1];
    log_line("listening on %s:%u (%s, %s)", config.listen_address.c_str(), config.listen_port,
             config.anonymous_enable ? "anonymous" : "password",
             server.privileged ? "sessions confined and unprivileged" : "sessions as the launching account");

    sigset_t wait_mask = run_mask;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigdelset(&wait_mask, sig);
    std::vector<std::string> summaries;
    while (!stop_requested) {
        pollfd p[2] = {{listener.get(), POLLIN, 0}, {l.notices, POLLIN, 0}};
        int wait_ms = l.summary.next_flush_ms(std::chrono::steady_clock::now());
        struct timespec wait = {wait_ms / 1000, (wait_ms % 1000) * 1'000'000L};
        // Signals are let in only while waiting here, so none is missed.
        int ready = ::ppoll(p, 2, wait_ms < 0 ? nullptr : &wait, &wait_mask);
        reap(l.clients);
        read_login_notices(l);
        l.summary.flush(std::chrono::steady_clock::now(), false, summaries);
        log_summaries(summaries);
        if (ready > 0 && (p[0].revents & POLLIN) != 0 && !stop_requested)
            accept_clients(server, listener.get(), l, run_mask);
    }
    listener.reset();
    l.summary.flush(std::chrono::steady_clock::now(), true, summaries);
    log_summaries(summaries);
    log_line("stopping");
    shut_down(l.clients);
    return 0;
}
