/*
 * Keeps one network namespace alive through a holder process whose shell command is put together
 * from the kind and the hosts text. The steps are chained with &&, so "ready" appears only when
 * each one before it succeeded.
 */
#include "support/private_network.hpp"

#include "support/install_root.hpp"
#include "support/namespace_holder.hpp"

#include <csignal>

namespace qgtest {

namespace {

// qg1 is brought up too, because a veth end has no carrier while its peer is down.
constexpr const char* kConnect =
    "ip link set lo up && ip link add qg0 type veth peer name qg1 && ip addr add 10.213.0.1/24 dev qg0 && "
    "ip link set qg0 up && ip link set qg1 up && ";

}  // namespace

PrivateNetwork::PrivateNetwork(Kind kind, const std::string& hosts)
{
    std::string setup = kind == Kind::connected ? kConnect : kind == Kind::loopback ? "ip link set lo up && " : "";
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
    holder_ = start_namespace_holder(argv);
}

PrivateNetwork::~PrivateNetwork()
{
    // The holder ends here, before the members go and hosts_dir_ removes the file mounted over
    // /etc/hosts.
    holder_->signal(SIGKILL);
    holder_->wait();
}

std::vector<std::string> PrivateNetwork::command(const std::vector<std::string>& argv) const
{
    // hosts_dir_ is set exactly when the holder has its own mount namespace.
    return as_caller_in(holder_->pid(), hosts_dir_ != nullptr, argv);
}

std::vector<std::string> PrivateNetwork::command_as_root(const std::vector<std::string>& argv) const
{
    return as_root_in(holder_->pid(), hosts_dir_ != nullptr, argv);
}

}  // namespace qgtest
