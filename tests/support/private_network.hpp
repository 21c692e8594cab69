#pragma once

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qgtest {

// A network namespace of the test's own (in a user namespace, so no
// privilege is needed), kept alive by a holder process:
//   connected: loopback up and the interface qg0 up with kAddress, so that a
//              program finds a connection address and clients reach what
//              listens on it, without any traffic leaving the namespace;
//   offline:   nothing up, not even loopback.
// Programs run in it with the caller's own user and group id.
//
// With hosts, the namespace also has a mount namespace of its own in which
// that text is /etc/hosts, so that names resolve to addresses inside it,
// and any port may be bound there without privilege (servers standing in
// for a host on the internet listen where that host would).
class PrivateNetwork {
public:
    enum class Kind { connected, offline, loopback };
    static constexpr const char* kAddress = "10.213.0.1";

    explicit PrivateNetwork(Kind kind, const std::string& hosts = "");
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;
    ~PrivateNetwork();

    // argv run inside the namespace.
    std::vector<std::string> command(const std::vector<std::string>& argv) const;
    // argv run inside it as the namespace's root, who may manage its
    // network (cut its connections with ss -K, say); files it makes are
    // still the caller's.
    std::vector<std::string> command_as_root(const std::vector<std::string>& argv) const;

private:
    std::unique_ptr<Child> holder_;
    std::unique_ptr<TempDir> hosts_dir_;
};

}  // namespace qgtest
