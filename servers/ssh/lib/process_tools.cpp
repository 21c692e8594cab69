/*
 * Prepares a forked child for exec, since ignored signals, the signal mask and open descriptors
 * would otherwise pass to the new program. Signal actions are reset before the mask is cleared, so
 * a signal held back until then cannot run a handler inherited from the server.
 */
#include "process_tools.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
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
    // The listing's own descriptor must stay open while readdir uses it. "." and ".." read as 0,
    // below lowest.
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

}  // namespace qg::ssh
