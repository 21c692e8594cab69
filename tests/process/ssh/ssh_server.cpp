#include "ssh_server.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace sshtest {

std::vector<int> processes_with(const std::string& text)
{
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::string command = qgtest::read_file(std::string("/proc/") + entry->d_name + "/cmdline");
        // The kernel separates the arguments in cmdline with NUL bytes; as spaces, a text spanning
        // two arguments can match too.
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(text) != std::string::npos)
            found.push_back(std::atoi(entry->d_name));
    }
    ::closedir(proc);
    return found;
}

int open_from(const std::string& source, unsigned port, qg::UniqueFd& fd)
{
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int late = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return -1;
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
}

qg::UniqueFd connect_from(const std::string& source, unsigned port)
{
    qg::UniqueFd fd;
    EXPECT_EQ(open_from(source, port, fd), 0) << std::strerror(errno);
    return fd;
}

}  // namespace sshtest
