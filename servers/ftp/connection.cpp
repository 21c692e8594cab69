// One client connection from greeting to goodbye, in its own process.
//
// Started by an ordinary user, the session process does everything as that
// user. Started as the superuser, the connection gets three processes: the
// session process stays privileged and never reads client input; it only
// checks logins handed to it. A pre-login process, locked into the empty
// secure_chroot_dir as nopriv_user, talks to the client until a login
// succeeds. The post-login process is then started confined to the login's
// tree (chroot) under the login's account and carries on with the client.
#include "session.hpp"

#include "login_record_writer.hpp"

#include "credentials/verifier.hpp"
#include "foundation/process.hpp"
#include "foundation/report.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qg::ftp {

namespace {

constexpr int kMaxLoginFailures = 3;
constexpr std::size_t kMaxName = 256;
constexpr std::size_t kMaxCarried = 16384;

using Checker = std::function<bool(LoginKind, const std::string&, std::string&, Login&)>;

// Names safe to write into the log.
std::string printable(const std::string& text)
{
    std::string out;
    for (char c : text.substr(0, 64))
        out += (c >= 0x20 && c < 0x7f && c != '"') ? c : '?';
    return out;
}

bool anonymous_name(const Server& server, const std::string& name)
{
    return server.config.anonymous_enable && (name == "anonymous" || name == "ftp");
}

void wipe(std::string& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

void pause_seconds(int seconds)
{
    struct timespec left = {seconds, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Talks to the client until a login succeeds (true) or the client leaves,
// times out or fails too often (false).
bool log_in(const Server& server, Control& control, const char* peer, const Checker& check, Login& out)
{
    int failures = 0;
    std::string user, line, word, argument;
    bool have_user = false;
    unsigned idle = server.config.idle_session_timeout;
    unsigned limit = idle == 0 ? kLoginSeconds : std::min(idle, kLoginSeconds);
    control.set_login_deadline(Control::Clock::now() + std::chrono::seconds(limit));
    for (;;) {
        Control::Read read = control.read_line(line);
        if (read == Control::Read::timeout)
            control.reply(421, "Timeout.");
        if (read != Control::Read::line)
            return false;
        split_command(line, word, argument);
        wipe(line);
        bool attempt = false;
        LoginKind kind = LoginKind::local;
        if (word == "USER") {
            user = argument.substr(0, kMaxName);
            have_user = true;
            if (anonymous_name(server, user) && server.config.no_anon_password) {
                attempt = true;
                kind = LoginKind::anonymous;
            } else {
                // The same answer for every name: no guessing which exist.
                control.reply(331, "Please specify the password.");
            }
        } else if (word == "PASS") {
            if (!have_user) {
                control.reply(503, "Login with USER first.");
            } else {
                attempt = true;
                kind = anonymous_name(server, user) ? LoginKind::anonymous : LoginKind::local;
            }
        } else if (word == "QUIT") {
            control.reply(221, "Goodbye.");
            return false;
        } else if (!answer_common(control, word, argument)) {
            control.reply(530, "Please login with USER and PASS.");
        }
        if (!attempt) {
            wipe(argument);
            continue;
        }
        std::string password = kind == LoginKind::local ? argument.substr(0, qg::kPasswordMax + 1) : std::string();
        wipe(argument);
        bool ok = check(kind, user, password, out);
        wipe(password);
        if (ok) {
            control.set_login_deadline(std::nullopt);
            return true;
        }
        log_line("FAIL LOGIN: Client \"%s\", user \"%s\"", peer, printable(user).c_str());
        have_user = false;
        // A second per guess makes guessing slow; three and the client goes.
        pause_seconds(1);
        control.reply(530, "Login incorrect.");
        if (++failures >= kMaxLoginFailures)
            return false;
    }
}

// The logged-in part, in the process that runs as the login's account.
void serve_login(const Server& server, Control& control, const sockaddr_in& peer, const Login& login)
{
    Session session(server, control);
    session.peer = peer;
    session.login = login;
    if (login.jail && !server.config.allow_writeable_chroot && ::faccessat(AT_FDCWD, "/", W_OK, AT_EACCESS) == 0) {
        control.reply(500, "OOPS: vsftpd: refusing to run with writable root inside chroot()");
        return;
    }
    HiddenTree hidden = login.kind == LoginKind::anonymous ? server.hidden : HiddenTree{};
    if (session.tree.open(login.jail ? "/" : login.top, login.top, login.cwd, hidden) != 0) {
        control.reply(500, "OOPS: cannot change directory to the FTP root.");
        return;
    }
    ::umask(static_cast<mode_t>(login.kind == LoginKind::anonymous ? server.config.anon_umask
                                                                     : server.config.local_umask));
    control.reply(230, "Login successful.");
    serve_commands(session);
}

[[noreturn]] void serve_unprivileged(const Server& server, Control& control, const sockaddr_in& peer,
                                     const char* peer_text)
{
    if (server.config.seccomp_sandbox && install_seccomp_filter() != 0)
        ::_exit(1);
    control.reply(220, "Quillgate FTP server ready.");
    Login login;
    Checker check = [&](LoginKind kind, const std::string& name, std::string& password, Login& out) {
        return check_and_keep_login(server, kind, name, password, peer_text, out);
    };
    if (log_in(server, control, peer_text, check, login)) {
        // What the client does once logged in is not the record's.
        servers::close_login_record();
        notify_login(server);
        log_line("OK LOGIN: Client \"%s\", user \"%s\"", peer_text, printable(login.user).c_str());
        serve_login(server, control, peer, login);
    }
    ::_exit(0);
}

// What the pre-login process hands to the session process: the login
// attempt and the bytes the client already sent after it.
struct Request {
    std::uint8_t kind;
    std::uint16_t name_size;
    std::uint16_t password_size;
    std::uint16_t carried_size;
};
static_assert(sizeof(Request) == 8 && offsetof(Request, carried_size) == 6);

[[noreturn]] void run_prelogin(const Server& server, Control& control, int channel, pid_t parent,
                               const char* peer_text)
{
    // Only the session process may say that a login succeeded, or write
    // the login record.
    ::close(server.login_notices);
    servers::close_login_record();
    if (enter_account(server, server.nopriv, server.config.secure_chroot_dir, parent) != 0)
        ::_exit(1);
    control.reply(220, "Quillgate FTP server ready.");
    Checker check = [&](LoginKind kind, const std::string& name, std::string& password, Login&) {
        std::string& carried = control.pending();
        if (carried.size() > kMaxCarried)
            carried.resize(kMaxCarried);
        Request head{static_cast<std::uint8_t>(kind), static_cast<std::uint16_t>(name.size()),
                     static_cast<std::uint16_t>(password.size()), static_cast<std::uint16_t>(carried.size())};
        std::string message(reinterpret_cast<const char*>(&head), sizeof head);
        message += name + password + carried;
        bool sent = ::send(channel, message.data(), message.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(message.size());
        wipe(message);
        char verdict = 0;
        if (!sent || ::recv(channel, &verdict, 1, 0) != 1)
            ::_exit(1);
        if (verdict == 1)
            ::_exit(0);  // the post-login process takes over from here
        return false;
    };
    Login unused;
    log_in(server, control, peer_text, check, unused);
    ::_exit(0);
}

[[noreturn]] void serve_privileged(const Server& server, Control& control, const sockaddr_in& peer,
                                   const char* peer_text)
{
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        report_error("socketpair: %s", std::strerror(errno));
        ::_exit(1);
    }
    pid_t self = ::getpid();
    pid_t prelogin = ::fork();
    if (prelogin < 0)
        ::_exit(1);
    if (prelogin == 0) {
        ::close(channel[0]);
        run_prelogin(server, control, channel[1], self, peer_text);
    }
    ::close(channel[1]);

    std::string message(sizeof(Request) + kMaxName + qg::kPasswordMax + 1 + kMaxCarried, '\0');
    for (;;) {
        ssize_t got = ::recv(channel[0], message.data(), message.size(), 0);
        if (got < static_cast<ssize_t>(sizeof(Request)))
            break;
        Request head;
        std::memcpy(&head, message.data(), sizeof head);
        if (sizeof head + head.name_size + head.password_size + head.carried_size != static_cast<std::size_t>(got))
            break;
        std::string name = message.substr(sizeof head, head.name_size);
        std::string password = message.substr(sizeof head + head.name_size, head.password_size);
        std::string carried = message.substr(sizeof head + head.name_size + head.password_size, head.carried_size);
        OPENSSL_cleanse(message.data(), message.size());
        Login login;
        LoginKind kind = head.kind == 0 ? LoginKind::anonymous : LoginKind::local;
        bool ok = check_and_keep_login(server, kind, name, password, peer_text, login);
        wipe(password);
        char verdict = ok ? 1 : 0;
        if (::send(channel[0], &verdict, 1, MSG_NOSIGNAL) != 1 || !ok)
            continue;
        notify_login(server);
        log_line("OK LOGIN: Client \"%s\", user \"%s\"", peer_text, printable(name).c_str());
        qg::child_exited_cleanly(prelogin);
        ::close(channel[0]);
        servers::close_login_record();
        pid_t postlogin = ::fork();
        if (postlogin == 0) {
            ::close(server.login_notices);
            if (enter_account(server, login.account, login.jail ? login.top : std::string(), self) != 0)
                ::_exit(1);
            control.pending() = carried;
            serve_login(server, control, peer, login);
            ::_exit(0);
        }
        if (postlogin > 0)
            qg::child_exited_cleanly(postlogin);
        ::_exit(0);
    }
    ::close(channel[0]);
    qg::child_exited_cleanly(prelogin);
    ::_exit(0);
}

}  // namespace

void notify_login(const Server& server)
{
    pid_t self = ::getpid();
    // Writes this small are whole; a full pipe only costs the preference.
    ssize_t ignored = ::write(server.login_notices, &self, sizeof self);
    (void)ignored;
}

void run_connection(const Server& server, int control_fd, const sockaddr_in& peer, pid_t listener)
{
    // Sessions end with the listener, whatever ends it.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != listener)
        ::_exit(1);
    int one = 1;
    // ABOR arrives as urgent data; it must stay in the command stream.
    ::setsockopt(control_fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    ::setsockopt(control_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that stops reading its replies must not hold a place for
    // longer than an idle one.
    struct timeval idle = {static_cast<time_t>(server.config.idle_session_timeout), 0};
    ::setsockopt(control_fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    char peer_text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
    Control control(control_fd, server.config.idle_session_timeout);
    if (server.privileged)
        serve_privileged(server, control, peer, peer_text);
    serve_unprivileged(server, control, peer, peer_text);
}

}  // namespace qg::ftp
