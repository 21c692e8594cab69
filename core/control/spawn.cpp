// Starting a background controller that belongs to nobody: the client's
// child starts a new session and forks the controller, then exits, so the
// controller is re-parented away from the client at once.
#include "control/client.hpp"

#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/report.hpp"
#include "foundation/unique_fd.hpp"
#include "session/session.hpp"

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

// A complete decimal number, or -1.
int descriptor_number(const char* name)
{
    if (*name == '\0')
        return -1;
    long value = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (*p - '0');
        if (value > 1'000'000'000)
            return -1;
    }
    return static_cast<int>(value);
}

[[noreturn]] void run_detached(const Settings& settings, const char* executable, int log)
{
    if (::setsid() < 0)
        ::_exit(1);
    pid_t controller = ::fork();
    if (controller < 0)
        ::_exit(1);
    if (controller > 0)
        ::_exit(0);
    if (detach_stdio(log) != 0)
        ::_exit(1);
    ::close(log);
    // Signals the client blocked or ignored would otherwise follow the
    // controller across exec; an ignored SIGCHLD would even keep it from
    // waiting for its services.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    char* const argv[] = {const_cast<char*>(executable), const_cast<char*>("--root"),
                          const_cast<char*>(settings.root), const_cast<char*>("background-controller"), nullptr};
    ::execv(executable, argv);
    std::perror("background controller");
    ::_exit(127);
}

// SIGCHLD at its default while it lives, the caller's disposition again
// afterwards. A caller that ignores SIGCHLD (or sets SA_NOCLDWAIT) has its
// children reaped by the kernel, so the wait for the detaching child would
// find none.
class DefaultChildSignal {
public:
    DefaultChildSignal()
    {
        struct sigaction fallback{};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGCHLD, &fallback, &callers_);
    }
    ~DefaultChildSignal() { ::sigaction(SIGCHLD, &callers_, nullptr); }
    DefaultChildSignal(const DefaultChildSignal&) = delete;
    DefaultChildSignal& operator=(const DefaultChildSignal&) = delete;

private:
    struct sigaction callers_{};
};

}  // namespace

int detach_stdio(int fd)
{
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0)
        return -1;
    bool ok = install_as(null, STDIN_FILENO) && install_as(fd, STDOUT_FILENO) && install_as(fd, STDERR_FILENO);
    if (null > STDERR_FILENO)
        ::close(null);
    if (!ok)
        return -1;

    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr)
        listing = ::opendir("/dev/fd");
    if (listing == nullptr)
        return -1;
    int own = ::dirfd(listing);
    while (dirent* entry = ::readdir(listing)) {
        int number = descriptor_number(entry->d_name);
        if (number > STDERR_FILENO && number != fd && number != own)
            ::close(number);
    }
    ::closedir(listing);
    return 0;
}

int spawn_controller(const Settings& settings, const char* executable)
{
    char dir[kUserDirSize];
    char log_path[kPathSize];
    if (ensure_user_dir(dir) != 0 || join_path(log_path, dir, kControllerLogName) != 0)
        return -1;

    UniqueFd log(::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log)
        return report_error("cannot open background controller log");
    if (log.get() <= STDERR_FILENO) {
        UniqueFd moved(above_standard_streams(log.get()));
        if (!moved)
            return report_error("cannot retain background controller log");
        log = std::move(moved);
    }
    struct stat st;
    if (::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return report_error("background controller log must be owned and private");

    DefaultChildSignal reapable;
    pid_t child = ::fork();
    if (child < 0)
        return report_error("cannot fork background controller");
    if (child == 0)
        run_detached(settings, executable, log.get());
    log.reset();

    if (!child_exited_cleanly(child))
        return report_error("cannot detach background controller");
    return 0;
}

}  // namespace qg
