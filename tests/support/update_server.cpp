/*
 * Runs an HTTPS update server for one test, with fresh certificates and routes that can change
 * while it runs. The constructor writes the openssl settings, makes the authority and then the
 * certificate it signs, writes an empty route file, and only then starts the script and waits for
 * it. serve() and route() add to routes_ and write that file anew, which is how the running server
 * learns of them. Host, port and paths come from update_address(), so they agree with the build's
 * base URL.
 */
#include "support/update_server.hpp"

#include "support/install_root.hpp"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <sys/prctl.h>

namespace qgtest {

namespace {

constexpr const char* kOtherHost = "other.quillgate.invalid";

// Extensions of the authority and of a server's certificate; the host
// name comes with each request.
constexpr const char* kOpensslConfig = "[req]\n"
                                       "distinguished_name = dn\n"
                                       "prompt = no\n"
                                       "[dn]\n"
                                       "CN = unused\n"
                                       "[authority]\n"
                                       "basicConstraints = critical, CA:TRUE\n"
                                       "keyUsage = critical, keyCertSign, cRLSign\n"
                                       "subjectKeyIdentifier = hash\n"
                                       "[server]\n"
                                       "basicConstraints = critical, CA:FALSE\n"
                                       "keyUsage = critical, digitalSignature\n"
                                       "extendedKeyUsage = serverAuth\n";

void openssl(const std::vector<std::string>& words)
{
    // Shared by both kinds of certificate: a new unencrypted P-256 key and two days of validity.
    // -x509 alone makes a self-signed certificate; with the -CA and -CAkey that make_server()
    // adds, the authority signs instead.
    std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"};
    argv.insert(argv.end(), words.begin(), words.end());
    RunResult made = run(argv);
    if (made.status != 0)
        throw std::runtime_error("openssl failed: " + made.err);
}

// An authority named name: NAME.crt and NAME.key in dir.
void make_authority(const TempDir& dir, const std::string& name)
{
    openssl({"-config", dir.path("openssl.cnf"), "-extensions", "authority", "-subj", "/CN=Quillgate test " + name,
             "-keyout", dir.path(name + ".key"), "-out", dir.path(name + ".crt")});
}

// A server certificate for host from the authority: server.crt and server.key.
void make_server(const TempDir& dir, const std::string& authority, const std::string& host)
{
    // Where a subjectAltName is present, host checks go by it and not by the common name, so this
    // entry decides whether the name matches.
    openssl({"-config", dir.path("openssl.cnf"), "-extensions", "server", "-subj", "/CN=" + host, "-addext",
             "subjectAltName=DNS:" + host, "-CA", dir.path(authority + ".crt"), "-CAkey",
             dir.path(authority + ".key"), "-keyout", dir.path("server.key"), "-out", dir.path("server.crt")});
}

}  // namespace

UpdateAddress update_address()
{
    UpdateAddress a;
    a.base = QG_UPDATE_BASE_URL;
    // After the scheme, h:8443/app/ splits into authority h:8443 and path /app/; the colon then
    // yields port 8443 and host h.
    std::string rest = a.base.substr(std::string("https://").size());
    std::string authority = rest.substr(0, rest.find('/'));
    // Taken while authority still includes the port; after the resize below, the path would begin
    // at the colon.
    a.path = rest.substr(authority.size());
    a.port = 443;
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
        a.port = static_cast<unsigned>(std::stoul(authority.substr(colon + 1)));
        authority.resize(colon);
    }
    a.host = authority;
    return a;
}

std::string package_path(const std::string& version)
{
    return "downloads/quillgate/" + version + "/quillgate-pocketbook-armv7-softfp.zip";
}

std::string update_hosts(const std::string& address)
{
    return "127.0.0.1 localhost\n" + address + " " + update_address().host + "\n";
}

UpdateServer::UpdateServer(const InNetwork& in_network, const std::string& address, Certificate certificate)
{
    write_file(dir_.path("openssl.cnf"), kOpensslConfig);
    make_authority(dir_, "ca");
    switch (certificate) {
    case Certificate::valid: make_server(dir_, "ca", update_address().host); break;
    case Certificate::other_host: make_server(dir_, "ca", kOtherHost); break;
    case Certificate::unknown_ca:
        // ca.crt exists in this case too, so a client that trusts ca_file() meets a chain it
        // cannot verify.
        make_authority(dir_, "stranger");
        make_server(dir_, "stranger", update_address().host);
        break;
    }
    write_routes();

    RunOptions options;
    // The kernel kills the child when the thread that started it ends, so a crashed test does not
    // leave it running.
    options.in_child = [] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); };
    std::string script = std::string(QG_SOURCE_DIR) + "/tests/support/update_server.py";
    server_ = std::make_unique<Child>(
        in_network({"python3", script, "--address", address, "--port", std::to_string(update_address().port),
                    "--cert", dir_.path("server.crt"), "--key", dir_.path("server.key"), "--files", dir_.path(),
                    "--routes", dir_.path("routes")}),
        options);
    // An early exit ends the wait at once; the second exited() check also refuses a script that
    // stopped right after "ready".
    if (!eventually([&] { return server_->out() == "ready\n" || server_->exited(); }) || server_->exited())
        throw std::runtime_error("the update server did not start: " + server_->err());
}

UpdateServer::~UpdateServer()
{
    // Runs before dir_ is removed, so the child is stopped while its files still exist.
    server_->signal(SIGKILL);
    server_->wait();
}

void UpdateServer::serve(const std::string& relative, const std::string& content, const std::string& options)
{
    // Numbering by route count gives a path served twice a new file, so content already being sent
    // is not overwritten. The file is written before its route appears.
    std::string name = "served-" + std::to_string(routes_.size());
    write_file(dir_.path(name), content);
    route(relative, "file " + name + (options.empty() ? "" : " " + options));
}

void UpdateServer::route(const std::string& relative, const std::string& action)
{
    routes_.push_back(update_address().path + relative + " " + action);
    write_routes();
}

std::string UpdateServer::url(const std::string& relative) const { return update_address().base + relative; }

void UpdateServer::write_routes() const
{
    // Later routes of a path replace earlier ones; the server reads the
    // file at every request, so it is replaced whole.
    std::string text;
    for (const std::string& line : routes_)
        text += line + "\n";
    write_file(dir_.path("routes.new"), text);
    // A rename within one folder swaps the file in one step: a request sees the old list or the
    // new one, never half of it.
    std::rename(dir_.path("routes.new").c_str(), dir_.path("routes").c_str());
}

}  // namespace qgtest
