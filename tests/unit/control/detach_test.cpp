// detach_stdio in a forked child: what is left open afterwards.
#include "control/client.hpp"
#include "support/install_root.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Returns the path a descriptor refers to, or an empty text when the link cannot be read, as for a
// closed descriptor. readlink writes no terminator, so the string is built from the returned
// length.
std::string target_of(int fd)
{
    char link[64];
    char target[4096] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

// Listing the directory opens a descriptor of its own, which would show up in the result, so it is
// left out. The order of readdir is unspecified; sorting lets callers compare with a plain list.
std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
            fds.push_back(std::atoi(entry->d_name));
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Runs check in a forked child and returns its exit status: 0 when every
// expectation held, otherwise the number of the first one that failed.
template <typename Check>
int in_child(Check check)
{
    pid_t pid = ::fork();
    // _exit skips the exit handlers and stdio flushing inherited from the test runner, which would
    // otherwise run a second time in the child.
    if (pid == 0)
        ::_exit(check());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 marks a child that died from a signal and stays clear of the small step numbers the
    // checks return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(DetachStdio, LeavesNullInputTheLogTwiceAndTheLogItself)
{
    qgtest::TempDir dir;
    std::string log = dir.path("log");
    // A failed expectation inside the child would not reach the parent's test result, so each step
    // reports through its own exit number.
    int status = in_child([&] {
        int stray = ::open("/dev/zero", O_RDONLY);  // inheritable on purpose
        int stray_cloexec = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (stray < 0 || stray_cloexec < 0 || fd < 0)
            return 1;
        if (qg::detach_stdio(fd) != 0)
            return 2;
        // Both stray descriptors must be gone, whether or not they were marked close-on-exec; the
        // log descriptor itself stays open.
        if (open_descriptors() != std::vector<int>{0, 1, 2, fd})
            return 3;
        if (target_of(0) != "/dev/null" || target_of(1) != log || target_of(2) != log)
            return 4;
        if (close_on_exec(0) || close_on_exec(1) || close_on_exec(2))
            return 5;
        // The log was opened without O_APPEND, so the second text lands behind the first only if
        // both descriptors share one file offset, as duplicates do.
        if (::write(1, "out\n", 4) != 4 || ::write(2, "err\n", 4) != 4)
            return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qgtest::read_file(log), "out\nerr\n");
}

TEST(DetachStdio, DescriptorAlreadyOnStandardOutputSurvivesExec)
{
    qgtest::TempDir dir;
    std::string log = dir.path("log");
    int status = in_child([&] {
        ::close(1);
        // open returns the lowest free number, which is 1 once standard output is closed, provided
        // 0 is still in use.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd != 1)
            return 1;
        if (qg::detach_stdio(fd) != 0)
            return 2;
        if (open_descriptors() != std::vector<int>{0, 1, 2} || target_of(2) != log)
            return 3;
        // Duplicating a descriptor onto itself leaves close-on-exec set, so this case needs the
        // flag cleared explicitly; otherwise a program started later would have no standard
        // output.
        return close_on_exec(1) ? 4 : 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
