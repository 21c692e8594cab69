// Connections that have not logged in yet: idle or hostile ones from one
// address or from many cannot lock another address out, a burst from one
// client is served in turn, and a connection that stalls before logging in
// is let go early.
#include "ssh_server.hpp"

#include "foundation/unique_fd.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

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

// A client that leaves before the server has looked at its connection is
// logged with its address and with what became of the connection: closed
// (no error at all) or reset. The second such client comes when the
// first one's process has ended, so the listener has just been told that
// it has no children left: no trace of that may reach the log.
enum class Leaving { half_close, close, reset };

struct EarlyEndCase {
    Leaving leaving;
    std::vector<std::string> reasons;  // the one the log names is among these
};

class SshEarlyEnd : public testing::TestWithParam<EarlyEndCase> {};

TEST_P(SshEarlyEnd, IsLoggedWithTheClientsAddress)
{
    SshServer server;
    for (int round = 0; round < 2; ++round) {
        // The listener is stopped while the client comes and goes, so that
        // it accepts a connection already over.
        server.process().signal(SIGSTOP);
        qg::UniqueFd client = connect_from("127.0.0.9", server.port());
        sockaddr_in local = {};
        socklen_t length = sizeof local;
        ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
        std::string banner = "SSH-2.0-early\r\n";
        ASSERT_EQ(::write(client.get(), banner.data(), banner.size()), static_cast<ssize_t>(banner.size()));
        if (GetParam().leaving == Leaving::reset) {
            linger abort = {1, 0};
            ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        }
        // Closed for good, the client's end answers the server's banner
        // with a reset; half closed, it takes it.
        if (GetParam().leaving == Leaving::half_close)
            ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
        else
            client.reset();
        server.process().signal(SIGCONT);
        std::string head = "127.0.0.9:" + std::to_string(ntohs(local.sin_port)) + ": key exchange failed: ";
        std::string line;
        EXPECT_TRUE(qgtest::eventually([&] {
            std::string log = server.log();
            std::size_t at = log.find(head);
            if (at == std::string::npos)
                return false;
            line = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
            return true;
        })) << round << ": " << server.log();
        const std::vector<std::string>& reasons = GetParam().reasons;
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), line), reasons.end()) << round << ": " << line;
        EXPECT_TRUE(qgtest::eventually([&] { return sshtest::processes_with(server.path("dropbear.pid")).size() == 1; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SshEarlyEnd,
                         testing::Values(EarlyEndCase{Leaving::half_close, {"Socket error: disconnected"}},
                                         EarlyEndCase{Leaving::close,
                                                      {"Socket error: disconnected",
                                                       "Socket error: Connection reset by peer"}},
                                         EarlyEndCase{Leaving::reset, {"Socket error: Connection reset by peer"}}));

// Fifty addresses each hold 32 connections that never log in, silent,
// stalled after the banner, stalled in the key exchange or trickling it,
// and open a new one whenever the server closes one; the owner, from an
// address of its own, still logs in at once, time after time.
TEST(SshStartups, OwnerGetsInWhileManyAddressesHoldConnections)
{
    SshServer server;
    qgtest::Child crowd({"python3", std::string(QG_SOURCE_DIR) + "/tests/support/ssh_crowd.py",
                         std::to_string(server.port()), "127.0.1.1", "50", "32", "120"});
    ASSERT_TRUE(qgtest::eventually([&] { return crowd.out().find("holding 1600\n") != std::string::npos; },
                                   std::chrono::seconds(30)))
        << crowd.out() << crowd.err();
    for (int login = 0; login < 5; ++login) {
        auto r = qgtest::run(server.ssh_key({"echo in"}, {"-b", "127.0.0.1"}), {}, std::chrono::seconds(15));
        EXPECT_EQ(r.status, 0) << login << ": " << r.err << server.log();
        EXPECT_EQ(r.out, "in\n");
    }
    EXPECT_FALSE(crowd.exited()) << crowd.err();
}

// A connection that stalls before it has logged in is let go well before
// the login grace of two minutes, with the reason in the log.
struct StallCase {
    std::string sent;  // what the client sends before it stalls
    std::string line;  // the end of the server's log line
};

class SshStall : public testing::TestWithParam<StallCase> {};

TEST_P(SshStall, IsClosedEarly)
{
    SshServer server;
    qg::UniqueFd stalled = connect_from("127.0.0.1", server.port());
    const std::string& sent = GetParam().sent;
    ASSERT_EQ(::write(stalled.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // The server's banner, then the end.
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {stalled.get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[4096];
        ssize_t got = ::read(stalled.get(), buffer, sizeof buffer);
        closed = got <= 0;
        if (got > 0)
            seen.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(seen.rfind("SSH-2.0-", 0), 0u) << seen;
    EXPECT_TRUE(qgtest::eventually([&] { return server.log().find(GetParam().line) != std::string::npos; }))
        << server.log();
}

INSTANTIATE_TEST_SUITE_P(Table, SshStall,
                         testing::Values(StallCase{"", ": no banner within 10 seconds\n"},
                                         StallCase{"SSH-2.0-stalled\r\n",
                                                   ": key exchange not finished within 10 seconds\n"}));

}  // namespace
