/*
 * Hands the PIN and a token to local programs over a Unix socket. open_access_socket makes the
 * listener, and answer_access takes the waiting connections one by one, reading one request and
 * sending one line for each. File permissions alone decide who may ask; the request itself proves
 * nothing.
 */
#include "access_socket.hpp"

#include "web_log.hpp"

#include "foundation/files.hpp"
#include "foundation/report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qg::web {

namespace {

// Connections are answered in turn, so a silent one holds up those behind it for this long.
constexpr int kRequestWaitMs = 200;
constexpr std::string_view kRequest = "token";

void answer_one(int fd, AccessKeys& keys)
{
    char request[64];
    long length = read_line(fd, request, sizeof request, kRequestWaitMs);
    // A failed or empty read becomes an empty line, which is then refused like any other wrong
    // request.
    std::string_view line(request, length > 0 ? static_cast<std::size_t>(length) : 0);
    std::string_view old;
    bool valid = line == kRequest;
    if (!valid && line.size() == kRequest.size() + 1 + kWebTokenLength && line.substr(0, kRequest.size()) == kRequest &&
        line[kRequest.size()] == ' ') {
        // Points into request, which therefore may be wiped only after token_for has read it.
        old = line.substr(kRequest.size() + 1);
        valid = true;
    }
    const char* token = valid ? keys.token_for(old) : nullptr;
    if (token != nullptr) {
        // The 3 are the space, the newline and the closing NUL.
        char answer[kWebPinDigits + kWebTokenLength + 3];
        int n = std::snprintf(answer, sizeof answer, "%s %s\n", keys.pin(), token);
        // An asker that has already hung up must not kill the service with SIGPIPE, nor a slow one
        // block it.
        ssize_t sent = ::send(fd, answer, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
        OPENSSL_cleanse(answer, sizeof answer);
    } else if (!valid) {
        log_line("access socket: refused a request that was not \"token [OLD]\"");
    }
    OPENSSL_cleanse(request, sizeof request);
}

}  // namespace

int open_access_socket(const std::string& path, UniqueFd& out)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that exactly fills the field is refused too, as its NUL would not fit.
    if (path.size() >= sizeof address.sun_path)
        return report_error("the access socket's path is too long: %s", path.c_str());
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    // Looks at the name itself, not through a link, so only a socket is ever removed here.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return report_error("%s is in the way of the access socket", path.c_str());
        ::unlink(path.c_str());
    }
    // Non-blocking, so that accept4 in answer_access fails once nobody waits; otherwise that loop
    // would never return.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return report_error("socket: %s", std::strerror(errno));
    // Made 0600 from the start: nobody else may connect even for a moment.
    mode_t mask = ::umask(0177);
    int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(mask);
    if (bound != 0 || ::listen(fd.get(), 8) != 0)
        return report_error("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    out = std::move(fd);
    return 0;
}

void answer_access(int listener, AccessKeys& keys)
{
    for (;;) {
        UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd)
            return;
        answer_one(fd.get(), keys);
    }
}

}  // namespace qg::web
