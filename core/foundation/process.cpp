#include "foundation/process.hpp"

#include "foundation/report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
    ::execv(argv[0], argv);
    std::perror(argv[0]);
    ::_exit(127);
}

}  // namespace qg
