#include "support/private_network.hpp"

#include "support/install_root.hpp"

#include <csignal>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

namespace qgtest {

namespace {

constexpr const char* kConnect =
    "ip link set lo up && ip link add qg0 type veth peer name qg1 && ip addr add 10.213.0.1/24 dev qg0 && "
    "ip link set qg0 up && ip link set qg1 up && ";

}  // namespace

PrivateNetwork::PrivateNetwork(Kind kind, const std::string& hosts)
{
    std::string setup = kind == Kind::connected ? kConnect : "";
    std::vector<std::string> argv = {"unshare", "--user", "--map-root-user", "--net"};
    if (!hosts.empty()) {
        hosts_dir_ = std::make_unique<TempDir>();
        std::string file = hosts_dir_->path("hosts");
        write_file(file, hosts, 0644);
        argv.push_back("--mount");
        setup += "mount --bind " + file + " /etc/hosts && echo 0 > /proc/sys/net/ipv4/ip_unprivileged_port_start && ";
    }
    setup += "echo ready && exec sleep 3600";
    argv.insert(argv.end(), {"/bin/sh", "-c", setup});
    RunOptions options;
    // Nothing of the namespace outlives a test that crashed.
    options.in_child = [] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); };
    holder_ = std::make_unique<Child>(argv, options);
    if (!eventually([&] { return holder_->out() == "ready\n" || holder_->exited(); }) || holder_->exited())
        throw std::runtime_error("cannot set up a private network: " + holder_->err());
}

PrivateNetwork::~PrivateNetwork()
{
    holder_->signal(SIGKILL);
    holder_->wait();
}

std::vector<std::string> PrivateNetwork::command(const std::vector<std::string>& argv) const
{
    // The caller's ids are root's in the holder's user namespace, where it
    // may set up nothing but its own ids again in a namespace nested in it.
    std::vector<std::string> full = {"nsenter", "--target", std::to_string(holder_->pid()), "--user", "--net"};
    if (hosts_dir_)
        full.push_back("--mount");
    full.insert(full.end(), {"--preserve-credentials", "--", "unshare", "--user",
                             "--map-user=" + std::to_string(::geteuid()), "--map-group=" + std::to_string(::getegid()),
                             "--"});
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

}  // namespace qgtest
