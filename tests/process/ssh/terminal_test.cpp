// A terminal session driven from a real terminal: the size the client
// starts with and the size after the window changes reach the shell.
#include "ssh_server.hpp"

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

using sshtest::SshServer;

namespace {

// Reads from the terminal until text shows up, the terminal ends or ten
// seconds pass.
bool read_until(int fd, std::string& seen, const std::string& text)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

TEST(SshTerminal, WindowSizeFollowsTheClient)
{
    SshServer server;
    std::vector<std::string> words = server.ssh_key({"stty size; read line; stty size; exit 6"}, {"-tt"});
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    struct winsize first = {};
    first.ws_row = 24;
    first.ws_col = 80;
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &first);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    std::string seen;
    EXPECT_TRUE(read_until(master, seen, "24 80")) << seen;

    struct winsize second = {};
    second.ws_row = 40;
    second.ws_col = 132;
    ::ioctl(master, TIOCSWINSZ, &second);
    ::kill(pid, SIGWINCH);
    // Give the client a moment to pass the change on before the shell looks.
    ::usleep(300'000);
    ASSERT_EQ(::write(master, "\n", 1), 1);
    EXPECT_TRUE(read_until(master, seen, "40 132")) << seen;

    // The rest of the output, until the client ends and the terminal
    // reports end of input.
    std::string rest;
    read_until(master, rest, "no such text");
    ::close(master);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 6);
}

}  // namespace
