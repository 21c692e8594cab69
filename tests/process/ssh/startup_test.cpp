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
#include <thread>

using sshtest::SshServer;

namespace {

// A TCP connection from source (any 127.x.x.x reaches the loopback
// listener) to the server: 0 when it is made. The port is taken at
// connect, where one still waiting out its close towards another address
// can be used again, so that floods do not run out of ports.
int open_from(const std::string& source, unsigned port, qg::UniqueFd& fd)
{
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int late = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return -1;
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A connection from source to the server, left idle.
qg::UniqueFd connect_from(const std::string& source, unsigned port)
{
    qg::UniqueFd fd;
    EXPECT_EQ(open_from(source, port, fd), 0) << std::strerror(errno);
    return fd;
}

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

// Appends filler lines to the server's log until it is room bytes short
// of its cap, holding the lock the server's processes take, so that a
// modest flood has to cut it however slowly the machine makes it.
void fill_log(pid_t server, std::size_t cap, std::size_t room)
{
    qg::UniqueFd log(::open(("/proc/" + std::to_string(server) + "/fd/2").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(log) << std::strerror(errno);
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(log.get(), F_SETLKW, &region), 0) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(::fstat(log.get(), &st), 0);
    std::string filler;
    for (int n = 0;; ++n) {
        std::string line = "filler line " + std::to_string(n) + std::string(80, '.') + "\n";
        if (static_cast<std::size_t>(st.st_size) + filler.size() + line.size() > cap - room)
            break;
        filler += line;
    }
    ASSERT_EQ(::write(log.get(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    // Closing the descriptor lets go of the lock.
}

// Clients that connect, offer what the server cannot agree to and close,
// from twenty addresses at once, until the log has been cut: the log stays
// under its cap, keeps how the server started, and still shows the owner
// who logs in after them. The log is filled up to a few KiB short of its
// cap first, so that the flood needs only tens of lines, and it goes on
// until the cut, bounded in count, its deadline only a safety bound.
TEST(SshLog, AFloodOfEarlyClosesLeavesTheLogUnderItsCap)
{
    constexpr std::size_t kCap = 512 * 1024;
    constexpr int kMostConnections = 20000;
    const std::string marker = "--- older lines cut here to keep this log under 512 KiB ---\n";
    SshServer server;
    const std::string start = "]: listening on 127.0.0.1:" + std::to_string(server.port()) + "\n";
    ASSERT_TRUE(qgtest::eventually([&] { return server.log().find(start) != std::string::npos; })) << server.log();
    ASSERT_NO_FATAL_FAILURE(fill_log(server.process().pid(), kCap, 4096));
    ASSERT_EQ(server.log().find(marker), std::string::npos);

    const std::string offer = unmatched_offer();
    std::atomic<bool> stop = false;
    std::atomic<int> made = 0;
    std::vector<std::thread> flood;
    for (int t = 0; t < 8; ++t)
        flood.emplace_back([&, t] {
            for (int i = t; !stop; i += 8, ++made)
                touch("127.0.1." + std::to_string(1 + i % 20), server.port(), offer);
        });
    auto safety = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool cut = false;
    while (!cut && made < kMostConnections && std::chrono::steady_clock::now() < safety) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cut = server.log().find(marker) != std::string::npos;
    }
    stop = true;
    for (std::thread& thread : flood)
        thread.join();
    ASSERT_TRUE(cut) << made << " connections, " << server.log().size() << " bytes";

    auto r = qgtest::run(server.ssh_key({"echo in"}, {"-b", "127.0.0.1"}), {}, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in\n");
    std::string accepted = ": user \"" + server.user() + "\" publickey: accepted\n";
    EXPECT_TRUE(qgtest::eventually([&] { return server.log().find(accepted) != std::string::npos; }));
    std::string log = server.log();
    EXPECT_LE(log.size(), kCap) << made;
    std::size_t at = log.rfind(marker);
    ASSERT_NE(at, std::string::npos) << made << " connections, " << log.size() << " bytes";
    EXPECT_LT(log.find(start), at);
    EXPECT_GT(log.rfind(accepted), at);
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
