#include "server_main.hpp"

#include "access_socket.hpp"
#include "http.hpp"
#include "options.hpp"
#include "web_log.hpp"

#include "change_sender.hpp"
#include "installation.hpp"
#include "login_record_writer.hpp"

#include "foundation/account.hpp"
#include "foundation/report.hpp"
#include "foundation/signal_events.hpp"
#include "foundation/unique_fd.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg::web {

namespace {

// Connections the kernel holds while the server is busy with others.
constexpr int kBacklog = 64;
constexpr int kTurnsWithoutWaiting = 32;

int open_listener(const Options& options, UniqueFd& out)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    ::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return report_error("socket: %s", std::strerror(errno));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), kBacklog) != 0)
        return report_error("cannot listen on %s:%u: %s", options.address.c_str(), options.port,
                            std::strerror(errno));
    out = std::move(fd);
    return 0;
}

// Started by the superuser, the server keeps none of its rights once its
// sockets are bound: it serves as the account the FTP service serves as.
int drop_to(const std::string& name)
{
    Account account;
    if (!account.find(name.c_str()))
        return report_error("--user %s is no account", name.c_str());
    const passwd& pw = account.entry();
    if (::geteuid() != 0) {
        if (pw.pw_uid != ::geteuid())
            return report_error("only the superuser can serve as another account (%s)", name.c_str());
        return 0;
    }
    if (pw.pw_uid == 0)
        return report_error("refusing to serve browsers as the superuser: --user %s", name.c_str());
    gid_t groups[1] = {pw.pw_gid};
    if (::setgroups(1, groups) != 0 || ::setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0 ||
        ::setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) != 0)
        return report_error("cannot switch to account %s: %s", name.c_str(), std::strerror(errno));
    if (::setuid(0) == 0)
        return report_error("the server kept superuser rights");
    return 0;
}

int serve(Service& service, MHD_Daemon* daemon, int listener, int access, SignalEvents& signals)
{
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (info == nullptr)
        return report_error("the HTTP server has no epoll descriptor");
    const int events = info->epoll_fd;
    for (;;) {
        // Asleep until a client, the owner or a signal wants something, or
        // a connection's timeout or a log summary is due.
        int wait_ms = write_log_summaries(false);
        MHD_UNSIGNED_LONG_LONG http_ms = 0;
        if (MHD_get_timeout(daemon, &http_ms) == MHD_YES) {
            int capped = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(http_ms, INT_MAX));
            wait_ms = wait_ms < 0 ? capped : std::min(wait_ms, capped);
        }
        unsigned ready = signals.wait({events, listener, access}, wait_ms);
        if (signals.take())
            return 0;
        if ((ready & 2u) != 0)
            take_connections(daemon, listener);
        if ((ready & 4u) != 0)
            answer_access(access, service.keys);
        // libmicrohttpd reads each connection once a turn. While one has
        // more waiting (a body on its way), it asks for no wait at all, and
        // the next turns come at once, without asking the kernel about the
        // other descriptors each time; a few dozen turns stay well within a
        // millisecond of a stop, a newcomer or the owner's question.
        for (int turn = 0; turn < kTurnsWithoutWaiting; ++turn) {
            if (MHD_run(daemon) != MHD_YES)
                return report_error("the HTTP server failed");
            if (MHD_get_timeout(daemon, &http_ms) != MHD_YES || http_ms != 0)
                break;
        }
    }
}

// 0 once stopped by a signal, -1 after a report.
int run(int argc, char** argv)
{
    static Service service;
    Options& options = service.options;
    if (parse_options(argc, argv, options) != 0)
        return -1;
    SignalEvents signals;
    if (signals.open() != 0)
        return -1;
    ::signal(SIGPIPE, SIG_IGN);

    char top[PATH_MAX];
    struct stat st;
    if (::realpath(options.top.c_str(), top) == nullptr || ::stat(top, &st) != 0 || !S_ISDIR(st.st_mode))
        return report_error("--top %s must be an existing folder", options.top.c_str());
    servers::HiddenTree hidden;
    if (servers::find_installation("to serve browsers", "the top", top, hidden) != 0 || service.keys.start() != 0)
        return -1;

    UniqueFd listener, access;
    if (open_listener(options, listener) != 0 || open_access_socket(options.access, access) != 0)
        return -1;
    // Before the rights go: the log, the notices and the record are the
    // session's, and every line goes through the first call.
    log_line("starting on %s:%u for %s", options.address.c_str(), options.port, top);
    servers::open_change_sender();
    servers::open_login_record();
    if (options.user.empty() && ::geteuid() == 0)
        return report_error("refusing to serve browsers as the superuser: give --user");
    // Opened while the rights are still there, as the FTP service's chroot
    // is: the account serves what lies inside, however the way to it is
    // closed to it.
    if (int error = service.tree.open(top, top, "/", hidden))
        return report_error("cannot serve %s: %s", top, std::strerror(error));
    if (!options.user.empty() && drop_to(options.user) != 0)
        return -1;

    MHD_Daemon* daemon = start_http(service);
    if (daemon == nullptr)
        return -1;
    log_line("listening on %s:%u", options.address.c_str(), options.port);

    int status = serve(service, daemon, listener.get(), access.get(), signals);
    listener.reset();
    log_line("stopping");
    MHD_stop_daemon(daemon);
    service.uploads.remove_partials();
    write_log_summaries(true);
    ::unlink(options.access.c_str());
    return status;
}

}  // namespace

int server_main(int argc, char** argv)
{
    return run(argc, argv) == 0 ? 0 : 1;
}

}  // namespace qg::web
