/*
 * Gives both ends of a Unix-domain control socket their address, timeouts, identity check and
 * whole-record transfers. The functions keep no state between calls, and those that take a
 * descriptor leave it open for its owner to close. The timeouts are what ends a stalled send_exact
 * or receive_exact, so they have to be set before the first transfer.
 */
#include "control/transport.hpp"

#include "control/protocol.hpp"
#include "foundation/paths.hpp"
#include "session/session.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qg {

static_assert(sizeof(sockaddr_un::sun_path) == kSocketPathSize);

int control_socket_address(sockaddr_un& address)
{
    char dir[kUserDirSize];
    if (ensure_user_dir(dir) != 0)
        return -1;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    return join_path(address.sun_path, dir, kControlSocketName);
}

bool set_control_timeouts(int fd)
{
    timeval timeout = {kControlTimeoutSeconds, 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

bool peer_is_self(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
           peer.uid == ::geteuid();
}

bool send_exact(int fd, const void* data, std::size_t length)
{
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that
        // could end the process.
        ssize_t sent = ::send(fd, next, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        next += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receive_exact(int fd, void* data, std::size_t length)
{
    char* next = static_cast<char*>(data);
    while (length > 0) {
        ssize_t got = ::recv(fd, next, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 is the end of the stream and a timeout arrives as a negative result. Bytes received
        // before either one stay in data.
        if (got <= 0)
            return false;
        next += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace qg
