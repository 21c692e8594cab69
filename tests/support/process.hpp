#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace qgtest {

struct RunOptions {
    std::map<std::string, std::string> env;     // added to (or replacing in) the test's environment
    std::vector<std::string> unset_env;         // removed from the environment
    std::optional<uid_t> uid;                   // run as this user id (needs root)
    std::optional<gid_t> gid;
    std::string input;                          // standard input; empty means /dev/null
    std::string cwd;
    // Runs in the child right before exec, once the standard streams and
    // the account are set up: for a program that must start with a
    // descriptor closed or a signal ignored.
    std::function<void()> in_child;
};

struct RunResult {
    int status = -1;     // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// A started program whose output is collected in memory files, so it may
// run for long without anybody reading pipes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const RunOptions& options = {});
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Waits for the exit; kills the program when the timeout passes.
    RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // True once the program has ended (then wait() returns at once).
    bool exited();
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Descriptor number -> link target, from /proc/PID/fd.
std::vector<std::pair<int, std::string>> descriptors_of(pid_t pid);

// Polls the predicate every 10 ms until it holds or the timeout passes.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        struct timespec pause = {0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace qgtest
