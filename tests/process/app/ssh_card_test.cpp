// The SSH card against the real controller and dropbear: what Start needs,
// the line it shows, an OpenSSH login with exactly that line, a server that
// dies under the application, and Stop.
#include "app_support.hpp"

#include "support/install_root.hpp"
#include "support/net.hpp"
#include "support/quillgate.hpp"
#include "support/service_root.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

using apptest::ReaderApp;
using qg::ControlId;

// This user's dropbear, started by the controller: its arguments name this
// user's session folder.
pid_t dropbear_of_this_user()
{
    std::string session = "/tmp/quillgate-" + std::to_string(::geteuid()) + "/";
    for (pid_t pid : qgtest::processes_mentioning(session)) {
        std::string cmdline = qgtest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.rfind(std::string(apptest::kRoot) + "/bin/dropbear", 0) == 0)
            return pid;
    }
    return 0;
}

bool list_shows(const ReaderApp& app, const std::string& text)
{
    return apptest::shows(apptest::last_frame(app.display_list()), text);
}

TEST(SshCard, StartsWithAKeyAndShowsTheLineThatLogsIn)
{
    ReaderApp app(apptest::Network::connected);
    const std::string account = qgtest::current_account();

    auto first = app.run(apptest::tap(ControlId::start) +
                         "wait-text 5000 Add a .pub key at the path shown, or select Password and set one.\n");
    EXPECT_EQ(first.status, 0) << first.err;
    auto frame = apptest::last_frame(app.display_list());
    EXPECT_TRUE(apptest::shows(frame, "STOPPED"));
    EXPECT_TRUE(apptest::shows(frame, "Connect with your private SSH key."));
    EXPECT_TRUE(apptest::shows(frame, "Public keys: 0 entries"));
    EXPECT_TRUE(apptest::shows(frame, "Copy .pub keys to:\n" + apptest::kState + "/authorized_keys"));
    EXPECT_TRUE(apptest::shows(frame, "Device fingerprint\nCreated when SSH starts."));
    EXPECT_TRUE(apptest::shows(frame, "Device address: 10.213.0.1"));

    qgtest::TempDir client;
    ASSERT_EQ(qgtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client.path("id")}).status, 0);
    app.root().write("state/authorized_keys", qgtest::read_file(client.path("id.pub")));

    qgtest::Child& running = app.start(apptest::tap(ControlId::start) + "wait-text 20000 RUNNING\n" +
                                       "wait-text 60000 SSH exited. Save diagnostics for details.\n");
    ASSERT_TRUE(qgtest::eventually([&] { return list_shows(app, "RUNNING") || running.exited(); },
                                   std::chrono::seconds(30)))
        << running.err();
    frame = apptest::last_frame(app.display_list());
    apptest::expect_started_ssh_card(app, frame);
    // The name the reader is announced under, once it holds on the network.
    std::string name = "quillgate-" + app.root().read("state/mdns-id").substr(0, 4) + ".local";
    EXPECT_TRUE(qgtest::eventually([&] { return list_shows(app, "Device address: 10.213.0.1 (" + name + ")"); },
                                   std::chrono::seconds(15)))
        << app.root().read("state/mdns-id");

    // The line as shown, with the client's key and a known-hosts file.
    qgtest::RunOptions shell;
    shell.input = "echo logged in as $(id -un)\nexit\n";
    auto login = qgtest::run(app.ssh(client.path("known"), {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i",
                                                             client.path("id")}),
                             shell);
    EXPECT_EQ(login.status, 0) << login.err;
    EXPECT_NE(login.out.find("logged in as " + account + "\n"), std::string::npos) << login.out;

    pid_t server = dropbear_of_this_user();
    ASSERT_NE(server, 0);
    ::kill(server, SIGKILL);
    auto ended = running.wait(std::chrono::seconds(90));
    EXPECT_EQ(ended.status, 0) << ended.err;
    frame = apptest::last_frame(app.display_list());
    EXPECT_TRUE(apptest::shows(frame, "SSH exited. Save diagnostics for details."));
    EXPECT_TRUE(apptest::shows(frame, "STOPPED"));

    auto stopped = app.run(apptest::tap(ControlId::start) + "wait-text 20000 RUNNING\n" +
                           apptest::tap(ControlId::stop) + "wait-text 10000 Daemon stopped.\n" +
                           apptest::tap(ControlId::stop) + "wait 100\n");
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    frame = apptest::last_frame(app.display_list());
    EXPECT_TRUE(apptest::shows(frame, "STOPPED"));
    // A second Stop on a stopped service leaves the message alone.
    EXPECT_TRUE(apptest::shows(frame, "Daemon stopped."));
    EXPECT_EQ(dropbear_of_this_user(), 0);
}

TEST(SshCard, FollowsAServerStartedFromTheCommandLine)
{
    ReaderApp app;
    app.root().write("state/authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExampleKeyForTests test\n");
    qgtest::Child& running = app.start("wait-text 5000 STOPPED\nwait-text 20000 RUNNING\nwait 100\n");
    ASSERT_TRUE(qgtest::eventually([&] { return list_shows(app, "STOPPED") || running.exited(); }));
    auto started = app.quillgate({"background-start", "ssh"});
    EXPECT_EQ(started.status, 0) << started.err;
    auto r = running.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    // The timer saw the server come up, and with it the host key.
    std::string fingerprint = app.fingerprint_text();
    ASSERT_NE(fingerprint, "");
    auto frame = apptest::last_frame(app.display_list());
    EXPECT_TRUE(apptest::shows(frame, "RUNNING"));
    EXPECT_TRUE(apptest::shows(frame, fingerprint));
}

}  // namespace
