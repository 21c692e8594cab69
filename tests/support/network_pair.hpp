#pragma once

#include "support/process.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qgtest {

// Two network namespaces of the test's own (in a user namespace, so no
// privilege is needed) joined by a veth pair, like a reader and a computer
// on one Wi-Fi network: the reader's end qg0 has kReaderAddress, the
// client's end qg1 kClientAddress. Nothing leaves them. Programs run in
// either with the caller's own user and group id; admin() runs a command
// as the namespace's root in the reader's namespace (ip addr ...),
// client_admin() in the client's.
class NetworkPair {
public:
    static constexpr const char* kReaderAddress = "10.214.0.1";
    static constexpr const char* kClientAddress = "10.214.0.2";

    NetworkPair();
    NetworkPair(const NetworkPair&) = delete;
    NetworkPair& operator=(const NetworkPair&) = delete;
    ~NetworkPair();

    std::vector<std::string> reader(const std::vector<std::string>& argv) const;
    std::vector<std::string> client(const std::vector<std::string>& argv) const;
    RunResult admin(const std::string& shell_command) const;
    // The same in the client's namespace.
    RunResult client_admin(const std::string& shell_command) const;

private:
    std::unique_ptr<Child> reader_;
    std::unique_ptr<Child> client_;
};

}  // namespace qgtest
