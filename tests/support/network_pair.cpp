#include "support/network_pair.hpp"

#include <csignal>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

namespace qgtest {

namespace {

std::vector<std::string> as_caller(pid_t holder, const std::vector<std::string>& argv)
{
    // The caller's ids are root's in the holder's user namespace, where it
    // may set up nothing but its own ids again in a namespace nested in it.
    std::vector<std::string> full = {"nsenter",
                                     "--target",
                                     std::to_string(holder),
                                     "--user",
                                     "--net",
                                     "--preserve-credentials",
                                     "--",
                                     "unshare",
                                     "--user",
                                     "--map-user=" + std::to_string(::geteuid()),
                                     "--map-group=" + std::to_string(::getegid()),
                                     "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::unique_ptr<Child> holder(const std::vector<std::string>& argv)
{
    RunOptions options;
    // Nothing of the namespaces outlives a test that crashed.
    options.in_child = [] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); };
    auto child = std::make_unique<Child>(argv, options);
    if (!eventually([&] { return child->out() == "ready\n" || child->exited(); }) || child->exited())
        throw std::runtime_error("cannot set up a private network: " + child->err());
    return child;
}

}  // namespace

NetworkPair::NetworkPair()
{
    reader_ = holder({"unshare", "--user", "--map-root-user", "--net", "/bin/sh", "-c",
                      "ip link set lo up && ip link add qg0 type veth peer name qg1 && "
                      "ip addr add " + std::string(kReaderAddress) + "/24 dev qg0 && ip link set qg0 up && "
                      "echo ready && exec sleep 3600"});
    std::string reader_pid = std::to_string(reader_->pid());
    client_ = holder({"nsenter", "--target", reader_pid, "--user", "--preserve-credentials", "--", "unshare", "--net", "/bin/sh", "-c",
                      "ip link set lo up && echo ready && exec sleep 3600"});
    std::string client_pid = std::to_string(client_->pid());
    RunResult moved = run({"nsenter", "--target", reader_pid, "--user", "--net", "--preserve-credentials", "--", "ip", "link", "set", "qg1",
                           "netns", client_pid});
    RunResult up = run({"nsenter", "--target", client_pid, "--user", "--net", "--preserve-credentials", "--", "/bin/sh", "-c",
                        "ip addr add " + std::string(kClientAddress) + "/24 dev qg1 && ip link set qg1 up"});
    if (moved.status != 0 || up.status != 0)
        throw std::runtime_error("cannot join the private networks: " + moved.err + up.err);
}

NetworkPair::~NetworkPair()
{
    for (auto* child : {&client_, &reader_}) {
        (*child)->signal(SIGKILL);
        (*child)->wait();
    }
}

std::vector<std::string> NetworkPair::reader(const std::vector<std::string>& argv) const
{
    return as_caller(reader_->pid(), argv);
}

std::vector<std::string> NetworkPair::client(const std::vector<std::string>& argv) const
{
    return as_caller(client_->pid(), argv);
}

RunResult NetworkPair::admin(const std::string& shell_command) const
{
    return run({"nsenter", "--target", std::to_string(reader_->pid()), "--user", "--net", "--preserve-credentials", "--", "/bin/sh", "-c",
                shell_command});
}

}  // namespace qgtest
