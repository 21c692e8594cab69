// The owner gets in however a crowd of addresses that never log in is
// shaped: one connection per address filling every place and the queue, a
// password being typed while the crowd churns, and password checks, which
// take seconds on a reader.
#include "ssh_server.hpp"

#include "foundation/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using sshtest::SshServer;
using namespace std::chrono_literals;

// Connections from count addresses, prefix followed by 1, 2, ... ("127.0.2."
// gives 127.0.2.1 first), one each, opened at once: within the moment a new
// place is kept whatever happens, so that the listener places and queues
// them as they come.
std::vector<qg::UniqueFd> crowd_of(const std::string& prefix, int count, unsigned port)
{
    std::vector<qg::UniqueFd> crowd;
    for (int i = 1; i <= count; ++i)
        crowd.push_back(sshtest::connect_from(prefix + std::to_string(i), port));
    return crowd;
}

// tests/support/ssh_crowd.py against the server: addresses from first,
// per_address connections each of one shape, for two minutes at most,
// once it holds them all.
std::unique_ptr<qgtest::Child> crowd_holding(const SshServer& server, const std::string& first, int addresses,
                                             int per_address, const std::string& shape)
{
    auto crowd = std::make_unique<qgtest::Child>(std::vector<std::string>{
        "python3", std::string(QG_SOURCE_DIR) + "/tests/support/ssh_crowd.py", std::to_string(server.port()), first,
        std::to_string(addresses), std::to_string(per_address), "120", shape});
    const std::string holding = "holding " + std::to_string(addresses * per_address) + "\n";
    EXPECT_TRUE(qgtest::eventually([&] { return crowd->out().find(holding) != std::string::npos; }, 30s))
        << crowd->out() << crowd->err();
    return crowd;
}

// Every place is taken by an address of one connection, the owner's
// connection waits, and 63 more addresses of one connection fill the queue
// behind it; newcomers of such addresses are refused rather than closing
// the owner's connection, the oldest waiting: it is served, with the
// server's banner, when its turn comes.
TEST(SshCrowd, NewcomersNeverCloseTheOwnersWaitingConnection)
{
    SshServer server;
    auto places = crowd_of("127.0.2.", 16, server.port());
    // Each is served: the server's banner has come.
    for (const qg::UniqueFd& place : places)
        ASSERT_TRUE(qgtest::eventually([&] {
            pollfd ready = {place.get(), POLLIN, 0};
            return ::poll(&ready, 1, 0) == 1;
        }));
    qg::UniqueFd owner = sshtest::connect_from("127.0.0.5", server.port());
    auto queue = crowd_of("127.0.3.", 63, server.port());
    auto newcomers = crowd_of("127.0.4.", 8, server.port());
    std::string said;
    char buffer[256];
    pollfd ready = {owner.get(), POLLIN, 0};
    while (said.find("\r\n") == std::string::npos && ::poll(&ready, 1, 30'000) > 0) {
        ssize_t got = ::read(owner.get(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(said.rfind("SSH-2.0-", 0), 0u) << "\"" << said << "\" " << server.log();
}

// Twenty addresses hold two connections each that never log in and open a
// new one whenever the server closes one, so someone always waits for a
// place; the owner takes four seconds to type the password, and keeps the
// place while typing.
TEST(SshCrowd, APasswordTypedSlowlyKeepsItsPlaceWhileTheCrowdChurns)
{
    SshServer server;
    auto crowd = crowd_holding(server, "127.0.5.1", 20, 2, "silent");
    qgtest::write_file(server.path("askpass"), "#!/bin/sh\nsleep 4\ncat '" + server.path("typed") + "'\n", 0700);
    auto r = qgtest::run(server.ssh(server.with_password(), {"echo in"}, {}, "127.0.0.1"), server.password_env(),
                         60s);
    EXPECT_EQ(r.status, 0) << r.err << server.log();
    EXPECT_EQ(r.out, "in\n");
    EXPECT_FALSE(crowd->exited()) << crowd->err();
}

// Sixteen addresses finish the key exchange and then ask which login
// methods there are twice a second, which costs them nothing: asking again
// is no step of a login, so their places go to the owner.
TEST(SshCrowd, AskingForTheMethodsAgainKeepsNoPlace)
{
    SshServer server;
    auto crowd = crowd_holding(server, "127.0.6.1", 16, 1, "asking");
    auto r = qgtest::run(server.ssh_key({"echo in"}, {"-b", "127.0.0.5"}), {}, 30s);
    EXPECT_EQ(r.status, 0) << r.err << server.log();
    EXPECT_EQ(r.out, "in\n");
    EXPECT_FALSE(crowd->exited()) << crowd->err();
}

// Sixteen addresses finish the key exchange and hold every place: the
// listener serves them itself, so that a crowd costs the reader no process
// before it logs in; the owner, once logged in, gets one.
TEST(SshCrowd, ConnectionsLoggingInCostNoProcess)
{
    SshServer server;
    auto crowd = crowd_holding(server, "127.0.7.1", 16, 1, "keys");
    std::string children = "/proc/" + std::to_string(server.process().pid()) + "/task/" +
                           std::to_string(server.process().pid()) + "/children";
    EXPECT_FALSE(qgtest::eventually([&] { return !qgtest::read_file(children).empty(); }, 2s))
        << qgtest::read_file(children);
    qgtest::Child login(server.ssh_key({"sleep 30"}, {"-b", "127.0.0.5"}));
    EXPECT_TRUE(qgtest::eventually([&] { return !qgtest::read_file(children).empty(); }, 30s)) << server.log();
    EXPECT_FALSE(crowd->exited()) << crowd->err();
}

// One password is checked at a time, however many connections ask: while
// another check holds the verifier, a password login waits, and goes on
// once it is free.
TEST(SshCrowd, PasswordsAreCheckedOneAtATime)
{
    SshServer server;
    qg::UniqueFd other_check(::open(server.path("password.hash").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other_check);
    ASSERT_EQ(::flock(other_check.get(), LOCK_EX), 0);
    qgtest::Child login(server.ssh(server.with_password(), {"echo in"}, {}, "127.0.0.1"), server.password_env());
    // Asked for the password and sent it, the client waits for the check.
    ASSERT_TRUE(qgtest::eventually([&] { return server.password_prompts() == 1; }, 30s)) << server.log();
    EXPECT_FALSE(qgtest::eventually([&] { return login.exited(); }, 3s)) << login.err();
    other_check.reset();
    auto r = login.wait(30s);
    EXPECT_EQ(r.status, 0) << r.err << server.log();
    EXPECT_EQ(r.out, "in\n");
}

}  // namespace
