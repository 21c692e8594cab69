/*
 * Sends the paths of changed files, one datagram each, over a single connected Unix socket kept in
 * a file-wide descriptor. Until open_change_sender has set that descriptor, notices are silently
 * dropped.
 */
#include "change_sender.hpp"

#include "library/change_notices.hpp"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qg::servers {

namespace {

int sender = -1;

// Looks at the last part only: "/a/.part" is hidden, "/a/.b/c" is not. A path ending in a slash
// has an empty name and counts as hidden.
bool hidden(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name.empty() || name.front() == '.';
}

}  // namespace

void open_change_sender()
{
    const char* path = std::getenv(kChangesVariable);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since strcpy also writes a closing zero.
    if (sender >= 0 || path == nullptr || std::strlen(path) >= sizeof address.sun_path)
        return;
    std::strcpy(address.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    sender = fd;
}

void notice_change(std::string_view path)
{
    if (sender < 0 || hidden(path))
        return;
    // A full queue drops the notice: the owner learns of the change from
    // those queued before it.
    ::send(sender, path.data(), path.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace qg::servers

namespace qg::servers {

void notice_move(std::string_view from, std::string_view to)
{
    // If both names are hidden, notice_change drops the source as well.
    notice_change(hidden(to) ? from : to);
}

}  // namespace qg::servers
