// Connections that have not logged in yet: idle or hostile ones from one
// address or from many cannot lock another address out, a burst from one
// client is served in turn, a connection that stalls before logging in is
// let go early, and a flood of them cannot grow the log without bound.
#include "ssh_server.hpp"

#include "foundation/unique_fd.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

using sshtest::SshServer;
using sshtest::connect_from;
using sshtest::open_from;

namespace {

// A client's banner and first key exchange packet offering only methods
// no server has, with names as long as a packet allows: each connection
// that sends it costs the server's log as many bytes as one can.
std::string unmatched_offer()
{
    auto uint32 = [](std::size_t value) {
        std::string data(4, '\0');
        for (std::size_t i = 0; i < 4; ++i)
            data[i] = static_cast<char>(value >> (24 - 8 * i));
        return data;
    };
    auto name_list = [&](const std::string& names) { return uint32(names.size()) + names; };
    std::string kex;
    for (int i = 0; kex.size() < 1000; ++i)
        kex += (i == 0 ? "" : ",") + std::string("unheard-of-") + std::to_string(i);
    std::string payload = std::string(1, '\x14') + std::string(16, 'c') + name_list(kex) + name_list("ssh-ed25519");
    for (const char* names : {"aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""})
        payload += name_list(names);
    payload += std::string(5, '\0');
    std::size_t padding = 8 - (payload.size() + 5) % 8;
    padding += padding < 4 ? 8 : 0;
    return "SSH-2.0-flood\r\n" + uint32(1 + payload.size() + padding) + static_cast<char>(padding) + payload +
           std::string(padding, '\0');
}

// Connects from source, sends what and leaves as soon as the server has
// had its say, as a flood does; failures are part of a flood too.
void touch(const std::string& source, unsigned port, const std::string& what)
{
    qg::UniqueFd fd;
    if (open_from(source, port, fd) != 0)
        return;
    ssize_t ignored = ::send(fd.get(), what.data(), what.size(), MSG_NOSIGNAL);
    (void)ignored;
    char buffer[4096];
    pollfd ready = {fd.get(), POLLIN, 0};
    while (::poll(&ready, 1, 2000) > 0 && ::read(fd.get(), buffer, sizeof buffer) > 0) {
    }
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
        return server.log().find("too many connections logging in at once: one from 127.0.0.2 dropped\n") !=
               std::string::npos;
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
        // An address a round: the log sums up one address's repeats.
        const std::string source = "127.0.0." + std::to_string(9 + round);
        qg::UniqueFd client = connect_from(source, server.port());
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
        std::string head = source + ":" + std::to_string(ntohs(local.sin_port)) + ": key exchange failed: ";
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

// Clients that connect, offer what the server cannot agree to and close,
// from twenty addresses by eight clients at once, twenty times from each
// address: each address's first end is logged in full, the others summed
// up once per window, so the log stays small and the owner who logs in
// meanwhile is in it. The count is fixed, however long it takes; the
// deadline is only a safety bound.
TEST(SshLog, AFloodOfEarlyClosesIsSummedUpPerAddress)
{
    constexpr int kConnections = 400;
    constexpr auto kWindow = std::chrono::seconds(10);
    SshServer server;
    const std::string start = "]: listening on 127.0.0.1:" + std::to_string(server.port()) + "\n";
    ASSERT_TRUE(qgtest::eventually([&] { return server.log().find(start) != std::string::npos; })) << server.log();
    auto began = std::chrono::steady_clock::now();

    const std::string offer = unmatched_offer();
    auto safety = began + std::chrono::seconds(120);
    std::atomic<int> made = 0;
    std::vector<std::thread> flood;
    for (int t = 0; t < 8; ++t)
        flood.emplace_back([&, t] {
            for (int i = t; i < kConnections && std::chrono::steady_clock::now() < safety; i += 8, ++made)
                touch("127.0.1." + std::to_string(1 + i % 20), server.port(), offer);
        });
    for (std::thread& thread : flood)
        thread.join();
    ASSERT_EQ(made, kConnections);

    auto r = qgtest::run(server.ssh_key({"echo in"}, {"-b", "127.0.0.1"}), {}, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in\n");
    server.process().signal(SIGTERM);
    server.process().wait(std::chrono::seconds(10));
    // A window of an address holds its first end in full, then a count; a
    // flood that outlasts a window opens as many more as fit in its time.
    auto windows = (std::chrono::steady_clock::now() - began) / kWindow + 1;
    std::string log = server.log();
    std::regex about_one("127\\.0\\.1\\.7[: ]");
    auto lines = std::distance(std::sregex_iterator(log.begin(), log.end(), about_one), std::sregex_iterator());
    EXPECT_LE(lines, 4 * windows) << windows << " windows: " << log.substr(0, 4096);
    EXPECT_LT(log.size(), 16u * 1024 * windows) << windows << " windows: " << log.substr(0, 4096);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\]: 127\.0\.1\.7:[0-9]+: key exchange failed: .+\n)")))
        << log.substr(0, 4096);
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(\]: [0-9]+ connections closed before logging in from 127\.0\.1\.7 in the last [0-9]+ s\n)")))
        << log.substr(0, 4096);
    EXPECT_NE(log.find(": user \"" + server.user() + "\" publickey: accepted\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("]: stopped\n")) << log.substr(log.size() - 2048);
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
