#include "support/namespace_holder.hpp"

#include <csignal>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

namespace qgtest {

std::unique_ptr<Child> start_namespace_holder(const std::vector<std::string>& argv)
{
    RunOptions options;
    options.in_child = [] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); };
    auto holder = std::make_unique<Child>(argv, options);
    if (!eventually([&] { return holder->out() == "ready\n" || holder->exited(); }) || holder->exited())
        throw std::runtime_error("cannot set up a private network: " + holder->err());
    return holder;
}

std::vector<std::string> as_root_in(pid_t holder, bool mount, const std::vector<std::string>& argv)
{
    // The caller's ids are root's in the holder's user namespace; entering
    // it gives the capabilities there, and nsenter must keep the ids it has
    // because that namespace may not set its groups.
    std::vector<std::string> full = {"nsenter", "--target", std::to_string(holder), "--user", "--net"};
    if (mount)
        full.push_back("--mount");
    full.insert(full.end(), {"--preserve-credentials", "--"});
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::vector<std::string> as_caller_in(pid_t holder, bool mount, const std::vector<std::string>& argv)
{
    // Root of the holder's user namespace may set up nothing but its own
    // ids again in a namespace nested in it.
    std::vector<std::string> full = {"unshare", "--user", "--map-user=" + std::to_string(::geteuid()),
                                     "--map-group=" + std::to_string(::getegid()), "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return as_root_in(holder, mount, full);
}

}  // namespace qgtest
