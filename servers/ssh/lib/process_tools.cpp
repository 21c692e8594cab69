#include "process_tools.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qg::ssh {

namespace {

void close_from(int lowest)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0)
        return;
#endif
    // Kernels before 5.9: walk the open descriptors instead.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        long limit = ::sysconf(_SC_OPEN_MAX);
        for (int fd = lowest; fd < (limit > 0 ? limit : 1024); ++fd)
            ::close(fd);
        return;
    }
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (fd >= lowest && fd != own)
            ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

void reset_for_exec()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    close_from(3);
}

int signal_children(int sig)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(::getpid()));
    std::FILE* list = std::fopen(path, "re");
    if (list == nullptr)
        return 0;
    int count = 0;
    long pid = 0;
    while (std::fscanf(list, "%ld", &pid) == 1) {
        if (pid > 1 && ::kill(static_cast<pid_t>(pid), sig) == 0)
            ++count;
    }
    std::fclose(list);
    return count;
}

void pause_ms(long milliseconds)
{
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace qg::ssh
