// What a logged-in client can run: commands, shells, terminals, streams in
// both directions; and how sessions end.
#include "ssh_server.hpp"

#include <random>
#include <thread>

using sshtest::SshServer;

namespace {

TEST(SshSession, CommandExitStatusReachesTheClient)
{
    SshServer server;
    auto r = qgtest::run(server.ssh_key({"echo out; echo err >&2; exit 7"}));
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(SshSession, SignalEndingTheCommandIsReported)
{
    SshServer server;
    auto r = qgtest::run(server.ssh_key({"kill -TERM $$"}, {"-v"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("rtype exit-signal"), std::string::npos) << r.err;
}

TEST(SshSession, InteractiveShellWithoutTerminal)
{
    SshServer server;
    qgtest::RunOptions options;
    options.input = "echo hello from $USER\ncd; pwd\nexit 3\n";
    auto r = qgtest::run(server.ssh_key({"/bin/sh -i"}, {"-T"}), options);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.out.find("hello from " + server.user() + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hello from"), r.out.rfind("hello from"));
}

TEST(SshSession, TerminalSessionHasATerminalAndItsSize)
{
    SshServer server;
    auto r = qgtest::run(server.ssh_key({"tty; echo TERM=$TERM; stty size; exit 4"}, {"-tt", "-o", "SetEnv=TERM=vt100"}));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TERM="), std::string::npos) << r.out;
}

TEST(SshSession, TwentyMegabytesBothWaysAtOnce)
{
    SshServer server;
    std::string data(20 * 1024 * 1024, '\0');
    std::mt19937 random(42);
    for (char& c : data)
        c = static_cast<char>(random());
    qgtest::RunOptions options;
    options.input = data;
    auto r = qgtest::run(server.ssh_key({"cat"}), options, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), data.size());
    EXPECT_TRUE(r.out == data);
}

TEST(SshSession, ClientEnvironmentAndConnectionVariables)
{
    SshServer server;
    auto r = qgtest::run(server.ssh_key({"echo $LANG/$SSH_CONNECTION/$HOME/$QUILLGATE_PASSWORD_FILE/$NOT_PASSED"},
                                        {"-o", "SetEnv=LANG=C.UTF-8 NOT_PASSED=1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected_prefix = "C.UTF-8/127.0.0.1 ";
    EXPECT_EQ(r.out.rfind(expected_prefix, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" 127.0.0.1 " + std::to_string(server.port()) + "/"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "//\n") << r.out;
}

TEST(SshSession, ForwardingIsRefused)
{
    SshServer server;
    auto stdio = qgtest::run(server.ssh_key({}, {"-W", "127.0.0.1:" + std::to_string(server.port())}));
    EXPECT_EQ(stdio.status, 255);
    EXPECT_NE(stdio.err.find("stdio forwarding failed"), std::string::npos) << stdio.err;

    unsigned remote_port = qgtest::free_port();
    auto remote = qgtest::run(server.ssh_key(
        {"true"}, {"-o", "ExitOnForwardFailure=yes", "-R", std::to_string(remote_port) + ":127.0.0.1:9"}));
    EXPECT_EQ(remote.status, 255);
    EXPECT_NE(remote.err.find("remote port forwarding failed"), std::string::npos) << remote.err;
    EXPECT_FALSE(qgtest::port_open(remote_port));

    // A local forward is only tried when something connects to it.
    unsigned local_port = qgtest::free_port();
    qgtest::Child local(server.ssh_key(
        {"sleep 2"}, {"-L", "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(server.port())}));
    ASSERT_TRUE(qgtest::eventually([&] { return qgtest::port_open(local_port); }));
    auto through = qgtest::run({"ssh-keyscan", "-T", "5", "-p", std::to_string(local_port), "127.0.0.1"});
    EXPECT_EQ(through.out, "");
    EXPECT_EQ(local.wait(std::chrono::seconds(30)).status, 0);
}

TEST(SshSession, IdleConnectionIsDropped)
{
    SshServer server({.idle = "1"});
    auto started = std::chrono::steady_clock::now();
    auto r = qgtest::run(server.ssh_key({"sleep 30"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(SshSession, TermEndsTheServerAndEverySession)
{
    SshServer server;
    // The clients' own command lines spell the sleep differently, so that
    // only the server's sessions match the marker.
    std::string marker = "sleep 3" + std::to_string(server.port());
    std::string sleep = "n=3; sleep ${n}" + std::to_string(server.port());
    qgtest::Child plain(server.ssh_key({sleep}));
    qgtest::Child terminal(server.ssh_key({"trap '' HUP TERM; " + sleep + "; " + sleep}, {"-tt"}));
    qgtest::Child background(
        server.ssh_key({"(trap '' HUP TERM; " + sleep + ") >/dev/null 2>&1 </dev/null & exit 0"}));
    EXPECT_EQ(background.wait().status, 0);
    ASSERT_TRUE(qgtest::eventually([&] { return sshtest::processes_with(marker).size() >= 3; }))
        << server.log();
    std::string pid = qgtest::read_file(server.path("dropbear.pid"));
    EXPECT_EQ(pid, std::to_string(server.process().pid()) + "\n");

    server.process().signal(SIGTERM);
    auto ended = server.process().wait(std::chrono::seconds(10));
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_TRUE(qgtest::eventually([&] { return sshtest::processes_with(marker).empty(); },
                                   std::chrono::seconds(3)));
    EXPECT_TRUE(sshtest::processes_with(" -P " + server.path("dropbear.pid")).empty());
    EXPECT_FALSE(qgtest::port_open(server.port()));
    // The pid file outlives the server, as a record of the session.
    EXPECT_EQ(qgtest::read_file(server.path("dropbear.pid")), pid);
    EXPECT_EQ(plain.wait().status, 255);
    EXPECT_EQ(terminal.wait().status, 255);
}

}  // namespace
