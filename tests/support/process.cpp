/*
 * Starts programs with their standard streams on in-memory files and collects their output and
 * exit status. Child forks, child_side() prepares the new process and executes the program, and
 * exited() or wait() reaps it and stores the decoded status. run() is the whole cycle in one call.
 * Each child leads a process group of its own, so that a kill on timeout or destruction also
 * reaches what it started in that group.
 */
#include "support/process.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qgtest {

namespace {

std::string read_all(int fd)
{
    // pread with an offset of its own leaves the file position alone. The child shares that
    // position for writing, so output can be read from the start at any time, even while the child
    // runs.
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
}

int decode(int status)
{
    // Follows the shell's convention: exit code 3 stays 3, death by SIGTERM (15) gives 143.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

[[noreturn]] void child_side(const std::vector<std::string>& argv, const RunOptions& options, int out_fd,
                             int err_fd, int in_fd)
{
    ::setpgid(0, 0);
    // Blocked and ignored signals survive exec, so both are reset; otherwise the program would
    // inherit the test runner's settings.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Setup failures have exit statuses of their own: 121 for the folder, 122 for the account, 127
    // when the program cannot be executed.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
        ::_exit(121);
    if (options.uid) {
        // Without a gid the group takes the same number as the user id. Groups change before the
        // user id, which ends the right to change them.
        gid_t gid = options.gid ? *options.gid : static_cast<gid_t>(*options.uid);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*options.uid) != 0)
            ::_exit(122);
    }
    // Removal comes first, so a name in both lists ends up set.
    for (const auto& name : options.unset_env)
        ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.env)
        ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Runs after the account switch, because a change of ids clears settings such as the
    // parent-death signal.
    if (options.in_child)
        options.in_child();
    // Only the three standard descriptors go to the program under test.
    ::close_range(3, ~0U, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const RunOptions& options)
{
    // Unlike pipes, memory files do not fill up and block a child whose output nobody is reading
    // yet.
    out_fd_ = ::memfd_create("stdout", MFD_CLOEXEC);
    err_fd_ = ::memfd_create("stderr", MFD_CLOEXEC);
    int in_fd = ::memfd_create("stdin", MFD_CLOEXEC);
    if (out_fd_ < 0 || err_fd_ < 0 || in_fd < 0)
        throw std::runtime_error("memfd_create failed");
    if (options.input.empty()) {
        ::close(in_fd);
        in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else {
        // Writing leaves the position at the end, and the child inherits it, so it is moved back
        // to 0 for the program to read from the start.
        if (::write(in_fd, options.input.data(), options.input.size()) !=
            static_cast<ssize_t>(options.input.size()))
            throw std::runtime_error("cannot prepare standard input");
        ::lseek(in_fd, 0, SEEK_SET);
    }
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0)
        child_side(argv, options, out_fd_, err_fd_, in_fd);
    ::close(in_fd);
}

Child::~Child()
{
    // The process is killed by group and by pid, since a child that was only just forked may not
    // have made its group yet.
    if (!reaped_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

bool Child::exited()
{
    if (reaped_)
        return true;
    int status = 0;
    // A child can be reaped only once, so the status is stored and later calls answer from
    // reaped_.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = decode(status);
    }
    return reaped_;
}

RunResult Child::wait(std::chrono::milliseconds timeout)
{
    // When the time runs out the group is killed and the process reaped, so the output gathered so
    // far is still returned.
    if (!eventually([this] { return exited(); }, timeout)) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        status_ = -1;  // a timeout is never a valid exit status
    }
    return RunResult{status_, out(), err()};
}

std::string Child::out() const { return read_all(out_fd_); }
std::string Child::err() const { return read_all(err_fd_); }

std::vector<std::pair<int, std::string>> descriptors_of(pid_t pid)
{
    std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::pair<int, std::string>> found;
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr)
        return found;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[4096] = {};
        // readlink adds no terminator; the zeroed buffer and the spare last byte provide it.
        ssize_t length = ::readlink((dir_path + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        found.emplace_back(std::atoi(entry->d_name), length > 0 ? std::string(target) : "");
    }
    ::closedir(dir);
    // The folder lists entries in no fixed order. Sorting compares numbers, so 10 comes after 9.
    std::sort(found.begin(), found.end());
    return found;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options, std::chrono::milliseconds timeout)
{
    Child child(argv, options);
    return child.wait(timeout);
}

}  // namespace qgtest
