/*
 * Starts the program behind a session channel, on a pseudo-terminal or on three pipes.
 * spawn_session makes the descriptors and the environment first, then forks; the child moves its
 * ends onto 0, 1 and 2, resets what it inherited and execs the shell, while the parent closes
 * those ends and fills in the SessionProcess. Each failure before that point closes what was
 * opened.
 */
#include "session_process.hpp"

#include "diag.hpp"
#include "process_tools.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace qg::ssh {

namespace {

// The variables of the server's own environment that a session keeps: the
// search path and the locale-free basics the reader's tools rely on.
constexpr const char* kInherited[] = {"PATH", "TZ", "LD_LIBRARY_PATH"};
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::vector<std::string> session_environment(const SessionRequest& request, const char* tty_name)
{
    const Account& account = *request.account;
    std::vector<std::string> environment = {
        "HOME=" + account.home,
        "USER=" + account.name,
        "LOGNAME=" + account.name,
        "SHELL=" + account.shell,
    };
    for (const char* name : kInherited) {
        const char* value = ::getenv(name);
        // Only PATH has a fallback; the other names are left out when the server does not have
        // them.
        if (value == nullptr && std::strcmp(name, "PATH") == 0)
            value = kDefaultPath;
        if (value != nullptr)
            environment.push_back(std::string(name) + "=" + value);
    }
    if (request.pty) {
        environment.push_back("TERM=" + (request.term.empty() ? std::string("dumb") : request.term));
        environment.push_back(std::string("SSH_TTY=") + tty_name);
    }
    environment.insert(environment.end(), request.environment.begin(), request.environment.end());
    return environment;
}

[[noreturn]] void run_child(const SessionRequest& request, const std::vector<std::string>& environment)
{
    const Account& account = *request.account;
    if (::chdir(account.home.c_str()) != 0 && ::chdir("/") != 0)
        ::_exit(1);
    std::string shell = account.shell;
    // With no slash, find_last_of gives npos, and npos + 1 is 0, so the whole text is the name.
    // For "/bin/bash" a login shell gets "-bash" as argv[0], the leading dash being what tells a
    // shell to act as a login shell; a command gets "bash", "-c" and the command.
    std::string name = shell.substr(shell.find_last_of('/') + 1);
    std::string login_name = "-" + name;
    std::vector<char*> argv;
    if (request.login_shell) {
        argv.push_back(login_name.data());
    } else {
        argv.push_back(name.data());
        argv.push_back(const_cast<char*>("-c"));
        argv.push_back(const_cast<char*>(request.command.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    ::execve(shell.c_str(), argv.data(), envp.data());
    // Descriptor 2 is already the session's own error stream, so the client sees this. _exit then
    // skips the exit handlers copied from the server.
    std::fprintf(stderr, "%s: %s\n", shell.c_str(), std::strerror(errno));
    ::_exit(127);
}

bool make_pipe(int fds[2])
{
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

void set_nonblocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

int spawn_session(const SessionRequest& request, SessionProcess& process)
{
    int master = -1;
    int slave = -1;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    char tty_name[128] = "";
    if (request.pty) {
        struct winsize size = request.size;
        if (::openpty(&master, &slave, tty_name, nullptr, &size) != 0)
            return complain("cannot allocate a terminal: %s", std::strerror(errno));
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
        // close() may change errno, so it is kept for the message. Pipes that were not reached
        // still hold -1 and are skipped.
        int error = errno;
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        return complain("cannot make pipes: %s", std::strerror(error));
    }
    std::vector<std::string> environment = session_environment(request, tty_name);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // setsid() has just made the child a session leader without a terminal, which TIOCSCTTY
        // needs.
        if (request.pty) {
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
        } else {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
        }
        // This closes everything above 2, so it has to follow the dup2 calls.
        reset_for_exec();
        run_child(request, environment);
    }
    // The parent drops the child's ends even if fork failed. If it kept the write ends, reading
    // the output would never reach end of file.
    int error = errno;
    if (request.pty) {
        ::close(slave);
    } else {
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
    }
    if (pid < 0) {
        for (int fd : {master, in[1], out[0], err[0]})
            if (fd >= 0)
                ::close(fd);
        return complain("cannot fork a session: %s", std::strerror(error));
    }
    process.pid = pid;
    if (request.pty) {
        set_nonblocking(master);
        process.output.reset(master);
        // A second descriptor for the same master lets input and output be closed separately. Both
        // share one open file description, so the non-blocking flag set above holds for this one
        // too.
        process.input.reset(::fcntl(master, F_DUPFD_CLOEXEC, 3));
    } else {
        for (int fd : {in[1], out[0], err[0]})
            set_nonblocking(fd);
        process.input.reset(in[1]);
        process.output.reset(out[0]);
        process.error.reset(err[0]);
    }
    return 0;
}

}  // namespace qg::ssh
