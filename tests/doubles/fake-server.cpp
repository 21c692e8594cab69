// Stands in for dropbear and vsftpd in launcher tests. It finds its listen
// address where the real programs would ("-p ADDR:PORT", or listen_address
// and listen_port of the configuration file) and behaves as
// FAKE_SERVER_MODE says:
//   listen    listen and accept until terminated (default)
//   exit      exit at once with status 3
//   silent    run without ever listening
//   stubborn  listen, and leave a child that ignores SIGTERM
// It prints its arguments and QUILLGATE_PASSWORD_FILE first, into its log,
// and "SIGPIPE ignored" when it was started that way.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool listen_address(int argc, char** argv, std::string& host, unsigned& port)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-p") == 0) {
            std::string value = argv[i + 1];
            auto colon = value.rfind(':');
            host = value.substr(0, colon);
            port = static_cast<unsigned>(std::atoi(value.c_str() + colon + 1));
            return true;
        }
    if (argc != 2)
        return false;
    std::ifstream config(argv[1]);
    std::string line;
    while (std::getline(config, line)) {
        if (line.rfind("listen_address=", 0) == 0)
            host = line.substr(15);
        if (line.rfind("listen_port=", 0) == 0)
            port = static_cast<unsigned>(std::atoi(line.c_str() + 12));
    }
    return !host.empty() && port != 0;
}

[[noreturn]] void serve(const std::string& host, unsigned port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        std::perror("fake-server: listen");
        std::exit(1);
    }
    for (;;) {
        int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0)
            ::close(client);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        std::printf("arg: %s\n", argv[i]);
    const char* password_file = std::getenv("QUILLGATE_PASSWORD_FILE");
    std::printf("password file: %s\n", password_file ? password_file : "(unset)");
    char stdin_target[256] = {};
    ssize_t length = ::readlink("/proc/self/fd/0", stdin_target, sizeof stdin_target - 1);
    std::printf("stdin: %s\n", length > 0 ? stdin_target : "?");
    struct sigaction pipe_action{};
    if (::sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_IGN)
        std::printf("SIGPIPE ignored\n");
    std::fflush(stdout);

    const char* mode = std::getenv("FAKE_SERVER_MODE");
    std::string how = mode ? mode : "listen";
    if (how == "exit")
        return 3;
    if (how == "silent")
        for (;;)
            ::pause();

    std::string host;
    unsigned port = 0;
    if (!listen_address(argc, argv, host, port)) {
        std::fputs("fake-server: no listen address\n", stderr);
        return 2;
    }
    if (how == "stubborn") {
        pid_t child = ::fork();
        if (child == 0) {
            std::signal(SIGTERM, SIG_IGN);
            for (;;)
                ::pause();
        }
        std::printf("stubborn child: %ld\n", static_cast<long>(child));
        std::fflush(stdout);
    }
    serve(host, port);
}
