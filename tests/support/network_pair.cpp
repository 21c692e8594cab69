/*
 * Builds two network namespaces under one user namespace and joins them with a veth pair. The
 * reader's holder starts first, because it creates the user namespace and both ends of the pair;
 * the client's holder then enters that user namespace, and qg1 is moved over to it. Afterwards the
 * two holders' pids are all that is needed to run a command on either side.
 */
#include "support/network_pair.hpp"

#include "support/namespace_holder.hpp"

#include <csignal>
#include <stdexcept>

namespace qgtest {

namespace {

// argv as root of the user namespace of holder, in its network namespace.
std::vector<std::string> as_root_in(const std::string& holder, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"nsenter", "--target", holder, "--user", "--net", "--preserve-credentials", "--"});
    return argv;
}

}  // namespace

NetworkPair::NetworkPair()
{
    reader_ = start_namespace_holder(
        {"unshare", "--user", "--map-root-user", "--net", "/bin/sh", "-c",
         "ip link set lo up && ip link add qg0 type veth peer name qg1 && ip addr add " + std::string(kReaderAddress) +
             "/24 dev qg0 && ip link set qg0 up && echo ready && exec sleep 3600"});
    std::string reader_pid = std::to_string(reader_->pid());
    // Enters only the reader's user namespace and unshares a new network there, so the same root
    // has rights over both networks and may move an interface between them.
    client_ = start_namespace_holder({"nsenter", "--target", reader_pid, "--user", "--preserve-credentials", "--",
                                      "unshare", "--net", "/bin/sh", "-c",
                                      "ip link set lo up && echo ready && exec sleep 3600"});
    std::string client_pid = std::to_string(client_->pid());
    // The move comes before the address, since an interface loses its addresses and goes down when
    // it changes namespace.
    RunResult moved = run(as_root_in(reader_pid, {"ip", "link", "set", "qg1", "netns", client_pid}));
    RunResult up = run(as_root_in(client_pid, {"/bin/sh", "-c", "ip addr add " + std::string(kClientAddress) +
                                                                    "/24 dev qg1 && ip link set qg1 up"}));
    if (moved.status != 0 || up.status != 0)
        throw std::runtime_error("cannot join the private networks: " + moved.err + up.err);
}

NetworkPair::~NetworkPair()
{
    // The holders sleep for up to an hour, so they are killed, then reaped.
    for (auto* child : {&client_, &reader_}) {
        (*child)->signal(SIGKILL);
        (*child)->wait();
    }
}

std::vector<std::string> NetworkPair::reader(const std::vector<std::string>& argv) const
{
    return as_caller_in(reader_->pid(), false, argv);
}

std::vector<std::string> NetworkPair::client(const std::vector<std::string>& argv) const
{
    return as_caller_in(client_->pid(), false, argv);
}

RunResult NetworkPair::admin(const std::string& shell_command) const
{
    return run(as_root_in(std::to_string(reader_->pid()), {"/bin/sh", "-c", shell_command}));
}

RunResult NetworkPair::client_admin(const std::string& shell_command) const
{
    return run(as_root_in(std::to_string(client_->pid()), {"/bin/sh", "-c", shell_command}));
}

}  // namespace qgtest
