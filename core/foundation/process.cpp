#include "foundation/process.hpp"

#include "foundation/report.hpp"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qg {

bool child_exited_cleanly(pid_t pid)
{
    int status = 0;
    pid_t waited;
    do
        waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int wait_child_success(pid_t pid)
{
    if (!child_exited_cleanly(pid))
        return report_error("child command failed; see service log");
    return 0;
}

int signal_children(int sig)
{
    char path[128];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(::getpid()));
    std::FILE* list = std::fopen(path, "re");
    if (list == nullptr)
        return 0;
    int count = 0;
    long pid = 0;
    while (std::fscanf(list, "%ld", &pid) == 1)
        if (pid > 1 && ::kill(static_cast<pid_t>(pid), sig) == 0)
            ++count;
    std::fclose(list);
    return count;
}

void pause_ms(long milliseconds)
{
    timespec rest = {milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

bool install_as(int fd, int target)
{
    if (fd != target)
        return ::dup2(fd, target) == target;
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

int above_standard_streams(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

int ensure_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0)
            continue;
        // The lowest free number is fd: every one below it is open.
        if (::open("/dev/null", O_RDWR) != fd)
            return -1;
    }
    return 0;
}

int run_child(char* const argv[])
{
    // What the caller already printed must come before the child's output.
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0)
        return report_error("fork: %s", std::strerror(errno));
    if (pid == 0)
        exec_child(argv);
    return wait_child_success(pid);
}

void exec_child(char* const argv[])
{
    // serve ignores SIGPIPE for itself, and owners wait on the signals they
    // block; the programs they start, and the shells of their sessions,
    // expect the default and nothing blocked.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv);
    std::perror(argv[0]);
    ::_exit(127);
}

}  // namespace qg
