/*
 * Runs a private vsftpd on the loopback address and talks to it as a plain FTP client. The
 * FtpServer constructor lays out a temporary folder with ports, program, user list and
 * configuration; set_password adds a verifier, and start launches the child with the paths it
 * needs in its environment. FtpClient sends lines and collects replies in a buffer that outlives
 * each call, so text that arrives early is kept for the next one. Control and data connections are
 * both opened by connect_from.
 */
#include "support/ftp_server.hpp"

#include "support/install_root.hpp"
#include "support/net.hpp"
#include "support/quillgate.hpp"

#include "credentials/verifier.hpp"
#include "settings/settings.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qgtest {

namespace {

// Four passive ports in a row above a port the kernel just called free.
void pick_ports(unsigned& control, unsigned& first, unsigned& last)
{
    control = free_port();
    for (;;) {
        // Asks again until all four ports fit below 65536 and the control port is not among them.
        // With control 40002, a first of 40000 is rejected because the range would reach 40003,
        // while 40003 is accepted.
        first = free_port();
        if (first + 3 <= 65535 && (control < first || control > first + 3))
            break;
    }
    last = first + 3;
}

}  // namespace

FtpServer::FtpServer(const FtpOptions& options) : options_(options)
{
    char pattern[] = "/tmp/qg-ftp-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X's in place and made the folder with mode 0700. The chmod that
    // follows lets other accounts pass through to the served root; the session folder gets 0700 of
    // its own.
    base_ = pattern;
    ::chmod(base_.c_str(), 0755);
    // Must come before the user list and config_text(), which both use the name.
    if (options_.ftp_user.empty())
        options_.ftp_user = current_account();
    pick_ports(port_, pasv_min_, pasv_max_);
    fs::create_directories(root("system/share/quillgate/bin"));
    fs::create_directories(session("empty"));
    ::chmod(session().c_str(), 0700);
    ::chmod(session("empty").c_str(), 0700);
    // The server runs from the installation's place inside the served root. Overwriting matters
    // when root_dir is a caller's folder that already holds a copy.
    fs::copy_file(program_path("vsftpd"), program(), fs::copy_options::overwrite_existing);
    ::chmod(program().c_str(), 0755);
    // With userlist_deny=NO in the configuration this list names who may log in; anybody else is
    // refused.
    write_file(session("ftp-users"), options_.anonymous ? "anonymous\nftp\n" : options_.ftp_user + "\n");
    write_file(session("vsftpd.conf"), config_text());
}

FtpServer::~FtpServer()
{
    // The child is killed and waited for before its folder is deleted, so it cannot write there
    // meanwhile. The error_code form keeps remove_all from throwing out of a destructor. A
    // root_dir outside base_ is left in place.
    if (child_ && !child_->exited()) {
        child_->signal(SIGKILL);
        child_->wait();
    }
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

std::string FtpServer::root(const std::string& relative) const
{
    std::string top = options_.root_dir.empty() ? base_ + "/root" : options_.root_dir;
    return relative.empty() ? top : top + "/" + relative;
}

std::string FtpServer::session(const std::string& relative) const
{
    return relative.empty() ? base_ + "/session" : base_ + "/session/" + relative;
}

std::string FtpServer::program() const { return root("system/share/quillgate/bin/vsftpd"); }

std::string FtpServer::url(const std::string& path) const
{
    return "ftp://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string FtpServer::config_text() const
{
    bool su = options_.superuser;
    // Indexed by a bool: false gives NO, true gives YES. Anonymous and local logins thus exclude
    // each other, and superuser turns on the chroot and the seccomp sandbox while turning off
    // run_as_launching_user and one_process_model. The arguments must keep the order of the
    // placeholders.
    const char* yes_no[] = {"NO", "YES"};
    char text[16384];
    std::snprintf(text, sizeof text,
                  "listen=YES\nbackground=NO\nlisten_address=%s\nlisten_port=%u\n"
                  "anonymous_enable=%s\nlocal_enable=%s\n"
                  "write_enable=YES\nno_anon_password=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                  "anon_other_write_enable=YES\nanon_world_readable_only=NO\nanon_umask=022\n"
                  "chroot_local_user=%s\nallow_writeable_chroot=YES\nlocal_root=%s\nrun_as_launching_user=%s\n"
                  "one_process_model=%s\n"
                  "ftp_username=%s\nanon_root=%s\nnopriv_user=%s\nsecure_chroot_dir=%s\n"
                  "userlist_enable=YES\nuserlist_deny=NO\nuserlist_file=%s\ncheck_shell=NO\n"
                  "pasv_enable=YES\nport_enable=NO\npasv_min_port=%u\npasv_max_port=%u\n"
                  "max_clients=3\nmax_per_ip=2\nidle_session_timeout=%u\nlocal_umask=022\nsession_support=NO\n"
                  "xferlog_enable=NO\nseccomp_sandbox=%s\n",
                  "127.0.0.1", port_, yes_no[options_.anonymous], yes_no[!options_.anonymous], yes_no[su],
                  root().c_str(), yes_no[!su], yes_no[!su], options_.ftp_user.c_str(),
                  options_.anon_root.empty() ? root().c_str() : options_.anon_root.c_str(),
                  options_.ftp_user.c_str(), session("empty").c_str(), session("ftp-users").c_str(), pasv_min_,
                  pasv_max_, options_.idle_seconds, yes_no[su]);
    return text;
}

void FtpServer::set_password(const std::string& password)
{
    qg::Settings settings{};
    // Only state_dir is filled in, so the verifier belongs to this server's session folder, the
    // one start() points the child at.
    std::snprintf(settings.state_dir, sizeof settings.state_dir, "%s", session().c_str());
    if (qg::set_password(settings, "ftp", password.c_str()) != 0)
        throw std::runtime_error("set_password failed");
}

bool FtpServer::start()
{
    // False means that the child ended early or did not report listening in time; log() then holds
    // what it printed.
    RunOptions run;
    run.env["QUILLGATE_PASSWORD_FILE"] = session("ftp-password.hash");
    run.env["QUILLGATE_LOGIN_RECORD"] = session("ftp-logins");
    child_ = std::make_unique<Child>(std::vector<std::string>{program(), session("vsftpd.conf")}, run);
    // The server says so once it listens; a probe connection would count
    // as a client against max_clients until the server reaped its session.
    return eventually([&] { return child_->exited() || child_->err().find("] listening on ") != std::string::npos; }) &&
           !child_->exited();
}

bool FtpServer::wait_sessions(std::size_t count) const
{
    // Children the server has not reaped yet (zombies) are still listed.
    std::string list = "/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid()) + "/children";
    // Counts the process ids in the kernel's list of the server's children. A count of 0 therefore
    // waits until ended sessions have been reaped too. The server must have been started.
    return eventually([&] {
        std::istringstream children(read_file(list));
        std::size_t found = 0;
        for (long child; children >> child;)
            ++found;
        return found == count;
    });
}

int FtpServer::stop()
{
    // Needs an earlier start(), unlike log() and pid(), which also answer without a child.
    child_->signal(SIGTERM);
    return child_->wait().status;
}

std::string FtpServer::log() const { return child_ ? child_->err() : ""; }

pid_t FtpServer::pid() const { return child_ ? child_->pid() : -1; }

namespace {

// Binding to a chosen loopback address lets one machine appear as several clients, which matters
// with max_per_ip=2 and max_clients=3. The source port stays 0, so the kernel picks it. The caller
// owns the descriptor; -1 means that a step failed.
int connect_from(const char* source, unsigned port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// A failed connection does not throw: fd_ is then -1, send_raw() does nothing and reply() returns
// an empty string.
FtpClient::FtpClient(unsigned port, const char* source_address) : fd_(connect_from(source_address, port)) {}

FtpClient::~FtpClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string FtpClient::reply(int timeout_ms)
{
    for (;;) {
        // A reply is complete at a line "DDD text" (after "DDD-" lines).
        std::size_t start = 0;
        // Scans from the start of the buffer after each read. For "220-Hi" and "220 Ready", the
        // first line has a dash at index 3, so start moves to 8; there the code matches and a
        // blank follows, and all 19 bytes are returned. Whatever follows them stays for the next
        // call.
        while (buffer_.size() >= 4) {
            std::size_t end = buffer_.find("\r\n", start);
            if (end == std::string::npos)
                break;
            bool last = end - start >= 4 && buffer_[start + 3] == ' ' && buffer_.compare(start, 3, buffer_, 0, 3) == 0;
            if (last || (start == 0 && end >= 4 && buffer_[3] == ' ')) {
                std::string whole = buffer_.substr(0, end + 2);
                buffer_.erase(0, end + 2);
                return whole;
            }
            start = end + 2;
        }
        // The timeout applies to each wait, not to the whole reply. On a timeout, a close or an
        // error the result is empty, and an unfinished reply remains in the buffer.
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, timeout_ms) <= 0)
            return "";
        char chunk[4096];
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            return "";
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

void FtpClient::send_line(const std::string& line) { send_raw(line + "\r\n"); }

void FtpClient::send_raw(const std::string& bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error, and so into an exception,
    // where SIGPIPE would end the whole test program.
    if (fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
        throw std::runtime_error("send failed");
}

std::string FtpClient::command(const std::string& line, int timeout_ms)
{
    send_line(line);
    return reply(timeout_ms);
}

int FtpClient::open_data(const std::string& pasv_reply, const char* source_address)
{
    unsigned a, b, c, d, p1, p2;
    std::size_t open = pasv_reply.find('(');
    if (open == std::string::npos ||
        std::sscanf(pasv_reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2) != 6)
        return -1;
    // The port comes in two bytes: 156,64 gives 156 * 256 + 64 = 40000. The address in the reply
    // is parsed but not used, as connect_from() goes to loopback.
    return connect_from(source_address, p1 * 256 + p2);
}

bool FtpClient::closed_by_server(int timeout_ms)
{
    char chunk[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        // A reset counts as closed too, since a server that closes with unread input may cause
        // one. Text read before that goes into the buffer, where reply() can still find it.
        if (got <= 0)
            return got == 0 || errno == ECONNRESET;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

// Reads until the peer closes, which is how an FTP data transfer ends, or until an error. It has
// no timeout, and it closes fd, so the caller must not use it again.
std::string read_all(int fd)
{
    std::string out;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return out;
}

}  // namespace qgtest
