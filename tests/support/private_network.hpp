#pragma once

#include "support/process.hpp"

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
class PrivateNetwork {
public:
    enum class Kind { connected, offline };
    static constexpr const char* kAddress = "10.213.0.1";

    explicit PrivateNetwork(Kind kind);
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;
    ~PrivateNetwork();

    // argv run inside the namespace.
    std::vector<std::string> command(const std::vector<std::string>& argv) const;

private:
    std::unique_ptr<Child> holder_;
};

}  // namespace qgtest
