// The FTP server: "vsftpd CONFIG". Stays in the foreground, logs to
// standard error, runs every client connection in a process of its own and
// ends with all of them on SIGTERM, SIGINT or SIGHUP.
#include "server.hpp"

#include "foundation/process.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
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
};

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

void accept_clients(const qg::ftp::Server& server, int listener, std::vector<Client>& clients,
                    const sigset_t& run_mask)
{
    const qg::ftp::Config& config = server.config;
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
        if (config.max_clients != 0 && clients.size() >= config.max_clients) {
            log_line("refused client \"%s\": max_clients reached", text);
            refuse(fd.get(), "421 There are too many connected users, please try later.\r\n");
            continue;
        }
        if (config.max_per_ip != 0 && static_cast<std::uint32_t>(same) >= config.max_per_ip) {
            log_line("refused client \"%s\": max_per_ip reached", text);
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
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
                ::signal(sig, SIG_DFL);
            ::signal(SIGPIPE, SIG_IGN);
            ::sigprocmask(SIG_SETMASK, &run_mask, nullptr);
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
            qg::ftp::run_connection(server, fd.release(), peer, self);
        }
        clients.push_back({pid, peer.sin_addr.s_addr});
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
    log_line("listening on %s:%u (%s, %s)", config.listen_address.c_str(), config.listen_port,
             config.anonymous_enable ? "anonymous" : "password",
             server.privileged ? "sessions confined and unprivileged" : "sessions as the launching account");

    std::vector<Client> clients;
    sigset_t wait_mask = run_mask;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigdelset(&wait_mask, sig);
    while (!stop_requested) {
        pollfd p{listener.get(), POLLIN, 0};
        // Signals are let in only while waiting here, so none is missed.
        int ready = ::ppoll(&p, 1, nullptr, &wait_mask);
        reap(clients);
        if (ready > 0 && !stop_requested)
            accept_clients(server, listener.get(), clients, run_mask);
    }
    listener.reset();
    log_line("stopping");
    shut_down(clients);
    return 0;
}
