/*
 * Runs the browser server as a child process and talks to it through curl or, for unusual input,
 * over a bare socket. A WebServer prepares its folders, port and program copy on construction;
 * start() must come before stop(), access() and log_in(). log_in() trades a token from the access
 * socket for a cookie value, which http_as() can then send. http() turns curl's output into an
 * HttpReply, while RawConnection keeps unread bytes in buffer_ between calls.
 */
#include "support/web_server.hpp"

#include "support/install_root.hpp"
#include "support/net.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qgtest {

WebServer::WebServer(const WebOptions& options) : options_(options)
{
    char pattern[] = "/tmp/qg-web-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    // mkdtemp makes the folder 0700; the wider mode set next lets another account, such as
    // options.user, reach the tree inside.
    base_ = pattern;
    ::chmod(base_.c_str(), 0755);
    port_ = free_port();
    fs::create_directories(root("system/share/quillgate/bin"));
    fs::create_directories(session());
    ::chmod(session().c_str(), 0700);
    fs::copy_file(program_path("quillgate"), program(), fs::copy_options::overwrite_existing);
    ::chmod(program().c_str(), 0755);
}

WebServer::~WebServer()
{
    if (child_ && !child_->exited()) {
        child_->signal(SIGKILL);
        child_->wait();
    }
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

std::string WebServer::root(const std::string& relative) const
{
    std::string top = options_.root_dir.empty() ? base_ + "/root" : options_.root_dir;
    return relative.empty() ? top : top + "/" + relative;
}

std::string WebServer::session(const std::string& relative) const
{
    return relative.empty() ? base_ + "/session" : base_ + "/session/" + relative;
}

std::string WebServer::program() const { return root("system/share/quillgate/bin/quillgate"); }

std::vector<std::string> WebServer::argv() const
{
    std::vector<std::string> argv = {program(), "web-server", "--address", "127.0.0.1", "--port",
                                     std::to_string(port_), "--top", root(), "--access",
                                     session(qg::kWebAccessSocketName)};
    if (!options_.user.empty())
        argv.insert(argv.end(), {"--user", options_.user});
    if (options_.idle_seconds != 0)
        argv.insert(argv.end(), {"--idle-seconds", std::to_string(options_.idle_seconds)});
    return argv;
}

bool WebServer::start(const RunOptions& run)
{
    RunOptions options = run;
    // Set on the copy, so it wins over a value given in run.
    options.env["QUILLGATE_LOGIN_RECORD"] = session("web-logins");
    child_ = std::make_unique<Child>(argv(), options);
    return eventually([&] { return child_->exited() || child_->err().find("listening on ") != std::string::npos; }) &&
           !child_->exited();
}

// Needs an earlier start(). child_ is kept, so log() can still be asked afterwards.
int WebServer::stop()
{
    child_->signal(SIGTERM);
    return child_->wait().status;
}

std::string WebServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string WebServer::url(const std::string& target) const { return origin() + target; }

std::string WebServer::log() const { return child_ ? child_->err() : ""; }

pid_t WebServer::pid() const { return child_ ? child_->pid() : -1; }

qg::WebAccess WebServer::access(const std::string& previous_token) const
{
    qg::WebAccess out{};
    if (qg::fetch_web_access(session().c_str(), previous_token, out) != 0)
        throw std::runtime_error("the access socket does not answer");
    return out;
}

std::string WebServer::log_in() const
{
    qg::WebAccess keys = access();
    HttpReply reply = http({url(std::string("/login?token=") + keys.token)});
    // A missing header gives an empty string, which fails the check below. For "qg_session=abc;
    // Path=/" start is 10 and end 14, so the three characters from 11 on are returned.
    const std::string& cookie = reply.headers["set-cookie"];
    std::size_t start = cookie.find('=');
    std::size_t end = cookie.find(';');
    if (reply.status != 303 || start == std::string::npos || end == std::string::npos)
        throw std::runtime_error("no session from a fresh code");
    return cookie.substr(start + 1, end - start - 1);
}

HttpReply http(const std::vector<std::string>& args)
{
    // -i puts the headers into the output for the parser below; --path-as-is and -g leave "..",
    // brackets and braces in the URL as given. The 60 seconds are shorter than run's 90, so curl
    // can report its own timeout.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--path-as-is", "-g", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, {}, std::chrono::seconds(90));
    HttpReply reply;
    std::string text = r.out;
    // Interim answers (100 Continue) come before the real one.
    for (;;) {
        std::size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos) {
            reply.error = r.err.empty() ? "no answer" : r.err;
            return reply;
        }
        std::string head = text.substr(0, end);
        text.erase(0, end + 4);
        if (std::sscanf(head.c_str(), "HTTP/%*s %d", &reply.status) != 1) {
            reply.error = "no status line";
            return reply;
        }
        if (reply.status == 100)
            continue;
        // at marks the line break before each header, starting with the one that ends the status
        // line, so that line is not taken for a header.
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos) {
            std::size_t next = head.find("\r\n", at + 2);
            std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // Header names are case-insensitive; lower case lets log_in() find "set-cookie"
                // however it was sent.
                for (char& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
                std::string& slot = reply.headers[name];
                slot += (slot.empty() ? "" : "\n") + value;
            }
            at = next;
        }
        reply.body = text;
        // Can be set beside a valid status, for instance when the transfer breaks off within the
        // body.
        reply.error = r.err;
        return reply;
    }
}

HttpReply http_as(const WebServer& server, const std::string& cookie, const std::string& method,
                  const std::string& target, const std::vector<std::string>& more)
{
    std::vector<std::string> args = {"-X", method, "-H", "Origin: " + server.origin()};
    if (!cookie.empty())
        args.insert(args.end(), {"-b", "qg_session=" + cookie});
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(server.url(target));
    return http(args);
}

// from has port 0, so the kernel picks the local port; source_address decides which peer address
// the server sees. A failed step closes the socket and skips the rest, so callers learn of it from
// connected(), not from an exception.
RawConnection::RawConnection(unsigned port, const char* source_address)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_address, &from.sin_addr);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        close();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Keeps a second close(), such as the destructor's, from hitting a descriptor number that has
    // been reused.
    fd_ = -1;
}

bool RawConnection::send(const std::string& bytes)
{
    // MSG_NOSIGNAL makes a write to a closed connection return false here instead of raising
    // SIGPIPE, which would end the test program.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string RawConnection::read_until_closed(int timeout_ms)
{
    char chunk[65536];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, timeout_ms) <= 0)
            break;
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    // Includes bytes left over by read_response(), and whatever came before a timeout or error;
    // the buffer is empty afterwards.
    return std::exchange(buffer_, std::string());
}

std::string RawConnection::read_response(int timeout_ms)
{
    char chunk[65536];
    for (;;) {
        // The buffer is tried before the socket because one recv may bring several responses; the
        // surplus stays for the next call.
        std::size_t end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            // Matched in exactly this spelling and only within the headers; otherwise length stays
            // 0 and the response ends at the blank line. With end 30 and length 5 it takes 39
            // bytes.
            std::size_t at = buffer_.find("Content-Length: ");
            if (at != std::string::npos && at < end)
                length = std::stoul(buffer_.substr(at + 16));
            if (buffer_.size() >= end + 4 + length) {
                std::string whole = buffer_.substr(0, end + 4 + length);
                buffer_.erase(0, end + 4 + length);
                return whole;
            }
        }
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, timeout_ms) <= 0)
            return "";
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            return "";
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

bool RawConnection::closed_by_server(int timeout_ms)
{
    char chunk[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, timeout_ms) <= 0)
            return false;
        // Bytes that still arrive are dropped, not added to buffer_, so wanted data must be read
        // first. A reset counts as closed too, since closing a socket with unread input can cause
        // one.
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            return got == 0 || errno == ECONNRESET;
    }
}

}  // namespace qgtest
