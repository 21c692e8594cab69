/*
 * Runs a function in a forked child that has first changed its surroundings, and brings the
 * function's text back through a pipe. run_isolated() and run_as() differ only in the enter step
 * they give run_in_child(): new namespaces for one, another account for the other. The exit status
 * tells a failed enter step apart from a body that ran. shell() is a helper for bodies that need
 * system commands.
 */
#include "support/isolated_child.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qgtest {

namespace {

// Exit status by which the child reports that enter failed. A body must not end the process with
// it, or the parent takes that for a failed enter.
constexpr int kUnavailable = 3;

bool write_proc(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel takes an id map in a single write, so a short write counts as failure and is not
    // continued.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool enter_namespaces(int clone_flags)
{
    if (::geteuid() == 0)
        return ::unshare(clone_flags) == 0;
    // Read before unshare: in the new user namespace the ids show as the overflow id until the
    // maps are written.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    // The order matters: without privilege the kernel refuses gid_map until setgroups is denied.
    // For user id 1000 the uid_map line is "0 1000 1", which makes that one account root inside.
    return ::unshare(CLONE_NEWUSER | clone_flags) == 0 && write_proc("/proc/self/setgroups", "deny") &&
           write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

void write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Forks; the child calls enter (kUnavailable when it fails), then body, and
// sends body's text back.
std::optional<std::string> run_in_child(const std::function<bool()>& enter, const std::function<std::string()>& body)
{
    int ends[2];
    // Close-on-exec keeps programs started by body from holding the write end open, which would
    // delay the end of file the parent waits for.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return "pipe failed";
    // Emptied before the fork, because the child flushes its copy of the stdio buffers too and
    // pending output would appear twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        ::close(ends[0]);
        if (!enter())
            ::_exit(kUnavailable);
        std::string result;
        try {
            result = body();
        } catch (const std::exception& e) {
            // An exception becomes the result text, so it cannot unwind into the caller's code in
            // the forked copy.
            result = std::string("exception: ") + e.what();
        }
        write_all(ends[1], result);
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[4096];
    // The pipe is read to its end before waitpid: a child with more text than the pipe holds would
    // block in write and never exit.
    for (;;) {
        ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable)
        return std::nullopt;
    // This is the raw wait status: exit code 1 shows as 256, death by SIGKILL as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "isolated child ended with status " + std::to_string(status) + "; output: " + text;
    return text;
}

}  // namespace

std::optional<std::string> run_isolated(int clone_flags, const std::function<std::string()>& body)
{
    return run_in_child(
        [&] {
            // A new mount namespace can inherit shared propagation, so everything is made private
            // first. Otherwise mounts made by body could spread back to the machine.
            return enter_namespaces(clone_flags) && ((clone_flags & CLONE_NEWNS) == 0 ||
                                                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        },
        body);
}

std::string run_as(uid_t uid, gid_t gid, const std::function<std::string()>& body)
{
    std::optional<std::string> result = run_in_child(
        [&] {
            // The user id goes last, since giving it up also gives up the right to change groups.
            return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
        },
        body);
    return result ? *result : "cannot switch to user id " + std::to_string(uid);
}

std::string shell(std::initializer_list<std::string> commands)
{
    // A failure does not stop the later commands; each failed one adds a line with its raw status.
    std::string failures;
    for (const std::string& command : commands) {
        // Unprivileged accounts often lack the sbin folders where ip lives.
        int status = std::system(("PATH=/usr/sbin:/usr/bin:/sbin:/bin; " + command + " 2>&1").c_str());
        if (status != 0)
            failures += "command failed (" + std::to_string(status) + "): " + command + "\n";
    }
    return failures;
}

}  // namespace qgtest
