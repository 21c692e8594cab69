#pragma once

// The update server of the tests: tests/support/update_server.py, an HTTPS
// server on Python's standard library, with certificates that openssl makes
// for each server. It listens where the build's update base URL points, in
// a private network whose /etc/hosts names that host (see
// PrivateNetwork), so the application reaches it by the real address with
// peer and host verification as they ship.

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qgtest {

// The parts of the build's update base URL.
struct UpdateAddress {
    std::string base;  // the whole URL, ending in "/"
    std::string host;
    unsigned port;
    std::string path;  // "/" or "/folder/.../"
};
UpdateAddress update_address();

// The channel description's and a version's package path, from the base.
inline constexpr const char* kChannelPath = "ota/quillgate-pocketbook-armv7-softfp.txt";
std::string package_path(const std::string& version);

// An /etc/hosts text that sends the update host to address.
std::string update_hosts(const std::string& address);

using InNetwork = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

class UpdateServer {
public:
    enum class Certificate {
        valid,       // for the update host, from the test authority
        other_host,  // from the test authority, for another host name
        unknown_ca,  // for the update host, from an authority nobody trusts
    };

    // Starts the server on address (inside the network in_network runs
    // programs in) and waits until it listens.
    UpdateServer(const InNetwork& in_network, const std::string& address, Certificate certificate = Certificate::valid);
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;
    ~UpdateServer();

    // The test authority's certificate, for SSL_CERT_FILE.
    std::string ca_file() const { return dir_.path("ca.crt"); }

    // Serves content at the path relative to the base URL (options as the
    // script's "file" action takes them: "no-length", "rate=N").
    void serve(const std::string& relative, const std::string& content, const std::string& options = "");
    // Any other route of the script for the path relative to the base URL.
    void route(const std::string& relative, const std::string& action);
    // The absolute URL of a path relative to the base.
    std::string url(const std::string& relative) const;
    // "GET /path" for each request answered so far, and "TLS ..." for each
    // handshake that failed.
    std::string log() const { return server_->out(); }

private:
    void write_routes() const;

    TempDir dir_;
    std::vector<std::string> routes_;
    std::unique_ptr<Child> server_;
};

}  // namespace qgtest
