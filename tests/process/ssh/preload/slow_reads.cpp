// Preloaded into the server under test: every read from a TCP socket waits
// 120 ms first, as on a reader busy with other work, so that packets the
// client sends in a row reach the server in one read.
#undef _FORTIFY_SOURCE  // the fortified read and recv are inline wrappers
#include <cerrno>
#include <ctime>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace {

constexpr long kDelayNanoseconds = 120'000'000;

bool is_tcp(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return false;
    sockaddr_storage address = {};
    length = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

void delay_tcp(int fd)
{
    if (!is_tcp(fd))
        return;
    int saved = errno;
    timespec left = {0, kDelayNanoseconds};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size)
{
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    delay_tcp(fd);
    return real(fd, buffer, size);
}

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags)
{
    static const auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    delay_tcp(fd);
    return real(fd, buffer, size, flags);
}
