// Connections that have not logged in yet: idle ones from one address
// cannot lock another address out, a burst from one client is served in
// turn, and a connection that never sends its banner is let go early.
#include "ssh_server.hpp"

#include "foundation/unique_fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using sshtest::SshServer;

namespace {

// A TCP connection from source (any 127.0.0.x reaches the loopback
// listener) to the server, left idle.
qg::UniqueFd connect_from(const std::string& source, unsigned port)
{
    qg::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

TEST(SshStartups, IdleConnectionsOfOneAddressLeaveOthersIn)
{
    SshServer server;
    std::vector<qg::UniqueFd> idle;
    for (int i = 0; i < 60; ++i)
        idle.push_back(connect_from("127.0.0.2", server.port()));
    // Past its own share and its queue, the address's connections are
    // closed, which shows the listener has seen them all.
    EXPECT_TRUE(qgtest::eventually([&] {
        return server.log().find(" dropped, the last from 127.0.0.2\n") != std::string::npos;
    })) << server.log();
    for (const char* owner : {"127.0.0.1", "127.0.0.3"}) {
        auto r = qgtest::run(server.ssh_key({"echo in"}, {"-b", owner}));
        EXPECT_EQ(r.status, 0) << owner << ": " << r.err << server.log();
        EXPECT_EQ(r.out, "in\n");
    }
}

TEST(SshStartups, BurstFromOneAddressIsServedInTurn)
{
    SshServer server;
    std::vector<std::unique_ptr<qgtest::Child>> clients;
    for (int i = 0; i < 30; ++i)
        clients.push_back(std::make_unique<qgtest::Child>(server.ssh_key({"echo " + std::to_string(i)})));
    for (int i = 0; i < 30; ++i) {
        auto r = clients[static_cast<std::size_t>(i)]->wait(std::chrono::seconds(120));
        EXPECT_EQ(r.status, 0) << i << ": " << r.err;
        EXPECT_EQ(r.out, std::to_string(i) + "\n");
    }
    EXPECT_EQ(server.log().find(" dropped, "), std::string::npos) << server.log();
}

TEST(SshStartups, ConnectionWithoutBannerIsClosedEarly)
{
    SshServer server;
    qg::UniqueFd silent = connect_from("127.0.0.1", server.port());
    // The server's banner, then the end once the banner grace has passed,
    // well before the login grace of two minutes.
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {silent.get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[256];
        ssize_t got = ::read(silent.get(), buffer, sizeof buffer);
        closed = got <= 0;
        if (got > 0)
            seen.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(seen.rfind("SSH-2.0-", 0), 0u) << seen;
    EXPECT_TRUE(qgtest::eventually([&] { return server.log().find(": no banner within 10 seconds\n") != std::string::npos; }))
        << server.log();
}

}  // namespace
