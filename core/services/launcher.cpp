#include "services/services.hpp"

#include "diagnostics/login_record.hpp"
#include "foundation/clock.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/report.hpp"
#include "foundation/signal_events.hpp"
#include "foundation/unique_fd.hpp"
#include "library/change_notices.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qg {

namespace {

// Children that fail in setup leave through _exit, so that stdio buffers copied from the owner are
// not flushed a second time.
constexpr int kSetupFailed = 126;
// 100 pauses of 20 ms plus up to 10 ms for each connection attempt: a server gets about 2 to 3 s
// to open its port.
constexpr int kStartAttempts = 100;
constexpr long kAttemptPauseMs = 20;
constexpr std::int64_t kTermGraceMs = 500;  // then SIGKILL

sockaddr_in ipv4_address(const char* text, std::uint32_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

// One attempt to connect to the new server, waiting at most 10 ms.
bool port_accepts(const Settings& settings, std::uint32_t port)
{
    // The wildcard address is for binding; a server bound to it also answers on loopback.
    const char* host = std::strcmp(settings.bind_address, "0.0.0.0") == 0 ? "127.0.0.1" : settings.bind_address;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    sockaddr_in address = ipv4_address(host, port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(fd.get(), &writable);
    timeval wait = {0, 10'000};
    if (::select(fd.get() + 1, nullptr, &writable, nullptr, &wait) != 1)
        return false;
    // A refused connection makes the socket writable too, so SO_ERROR has to tell success from
    // failure.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

[[noreturn]] void run_server(char* const argv[], pid_t supervisor)
{
    // Ignored signals and the signal mask survive exec, so both are put back to the default before
    // the server starts.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != supervisor)
        ::_exit(kSetupFailed);
    // Whatever the owner had open (control connections, sockets) is not
    // the server's business.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    exec_child(argv);
}

// Waits for the server, and once it is gone or a stop was asked for,
// terminates every descendant: SIGTERM every pass, SIGKILL once
// kTermGraceMs have passed. While the server runs it sleeps until a signal
// comes, a stop or a descendant's end; only a stop in progress has a clock.
[[noreturn]] void supervise(pid_t server, SignalEvents& events)
{
    int status = 0;
    bool supervisor_stop = false;
    std::int64_t stopping_since = 0;
    for (;;) {
        if (events.take())
            supervisor_stop = true;
        int raw = 0;
        pid_t reaped = ::waitpid(-1, &raw, WNOHANG);
        if (reaped > 0) {
            if (reaped == server) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
                server = 0;
                supervisor_stop = true;
            }
            continue;
        }
        if (reaped < 0 && errno == ECHILD)
            ::_exit(status);
        if (supervisor_stop) {
            if (stopping_since == 0)
                stopping_since = monotonic_ms();
            int sig = monotonic_ms() - stopping_since < kTermGraceMs ? SIGTERM : SIGKILL;
            if (server > 0)
                ::kill(server, sig);
            signal_children(sig);
        }
        events.wait({}, supervisor_stop ? static_cast<int>(kAttemptPauseMs) : -1);
    }
}

// The session folder's files a server is told of through its environment.
struct ServerFiles {
    char password[kPathSize];
    char login_record[kPathSize];
    char changes[kPathSize];
};

[[noreturn]] void supervising_child(char* const argv[], int log_fd, const ServerFiles& files, pid_t owner)
{
    ::setpgid(0, 0);

    // dup2 below would otherwise overwrite a log that sits on 0, 1 or 2.
    log_fd = above_standard_streams(log_fd);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(log_fd, STDOUT_FILENO) < 0 ||
        ::dup2(log_fd, STDERR_FILENO) < 0)
        ::_exit(kSetupFailed);
    if (null_fd > STDERR_FILENO)
        ::close(null_fd);
    if (log_fd > STDERR_FILENO)
        ::close(log_fd);

    ::setenv("QUILLGATE_PASSWORD_FILE", files.password, 1);
    ::setenv(kLoginRecordVariable, files.login_record, 1);
    ::setenv(kChangesVariable, files.changes, 1);

    // Stops and the ends of descendants come as events, blocked before the
    // death signal is armed, so that none is lost.
    SignalEvents events;
    if (events.open() != 0)
        ::_exit(kSetupFailed);

    // The parent may have died before the death signal was armed.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 ||
        ::getppid() != owner)
        ::_exit(kSetupFailed);

    // Taken before the fork, so that run_server can compare it with getppid and notice a
    // supervisor that is already dead.
    pid_t self = ::getpid();
    pid_t server = ::fork();
    if (server < 0)
        ::_exit(kSetupFailed);
    if (server == 0)
        run_server(argv, self);
    supervise(server, events);
}

}  // namespace

int probe_port(const Settings& settings, std::uint32_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return report_error("socket: %s", std::strerror(errno));
    // Without it, leftovers of closed connections in TIME_WAIT could make bind refuse the port; a
    // port with a live listener is still refused.
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return report_error("set socket reuse: %s", std::strerror(errno));
    sockaddr_in address = ipv4_address(settings.bind_address, port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The one refusal an owner meets often, and can mend on the reader.
        if (errno == EADDRINUSE)
            return report_error("Port %u is used by another program. Choose another port.", port);
        return report_error("cannot bind %s:%u: %s", settings.bind_address, port, std::strerror(errno));
    }
    return 0;
}

int launch_service(const Settings& settings, std::int32_t* slot, char* const argv[], const char* name,
                   std::uint32_t port)
{
    char log_name[64];
    char log_path[kPathSize];
    char record_name[64];
    ServerFiles files;
    std::snprintf(log_name, sizeof log_name, "%s.log", name);
    std::snprintf(record_name, sizeof record_name, "%s%s", name, kLoginRecordSuffix);
    const char* password_name = std::strcmp(name, "ftp") == 0 ? "ftp-password.hash" : "password.hash";
    if (join_path(log_path, settings.runtime_dir, log_name) != 0 ||
        join_path(files.password, settings.runtime_dir, password_name) != 0 ||
        join_path(files.login_record, settings.runtime_dir, record_name) != 0 ||
        join_path(files.changes, settings.runtime_dir, kChangesSocketName) != 0)
        return -1;

    if (::access(argv[0], X_OK) != 0)
        return report_error("missing executable %s", argv[0]);
    UniqueFd log(::open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log)
        return report_error("create log: %s", std::strerror(errno));

    pid_t owner = ::getpid();
    pid_t child = ::fork();
    if (child < 0)
        return report_error("fork: %s", std::strerror(errno));
    if (child == 0)
        supervising_child(argv, log.get(), files, owner);

    log.reset();
    ::setpgid(child, child);
    *slot = child;
    if (port == 0)
        return 0;

    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (::waitpid(child, nullptr, WNOHANG) == child) {
            *slot = 0;
            return report_error("%s exited during startup; inspect %s", name, log_path);
        }
        if (port_accepts(settings, port)) {
            std::printf("%s listening on %s:%u; log %s\n", name, settings.bind_address, port, log_path);
            std::fflush(stdout);
            return 0;
        }
        pause_ms(kAttemptPauseMs);
    }
    return report_error("%s did not open its port; inspect %s", name, log_path);
}

}  // namespace qg
