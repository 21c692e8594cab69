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
#include <filesystem>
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

// Where the card tells the owner to put a key, as a computer shows the
// reader's storage over USB.
const std::string kWhereKeysGo =
    "Put the line of your id_ed25519.pub in the file authorized_keys in the folder system/share/quillgate/state of the "
    "reader's storage, or select Password and set one.";

bool list_shows(const ReaderApp& app, const std::string& text)
{
    return apptest::shows(apptest::last_frame(app.display_list()), text);
}

TEST(SshCard, StartsWithAKeyAndShowsTheLineThatLogsIn)
{
    ReaderApp app(apptest::Network::connected);
    const std::string account = qgtest::current_account();

    auto first = app.run(apptest::tap(ControlId::start) + "wait-text 5000 " + kWhereKeysGo + "\n");
    EXPECT_EQ(first.status, 0) << first.err;
    auto frame = apptest::last_frame(app.display_list());
    EXPECT_TRUE(apptest::shows(frame, "STOPPED"));
    EXPECT_TRUE(apptest::shows(frame, "Connect with your private SSH key."));
    EXPECT_TRUE(apptest::shows(frame, "Public keys: 0 entries"));
    EXPECT_TRUE(apptest::shows(frame, "Put .pub key lines in the file authorized_keys in\nsystem/share/quillgate/state"));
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

// A key file copied into the state folder, where only its line in
// authorized_keys would do, is offered at Start with the fingerprint that
// ssh-keygen shows for it, and added only on a yes; a folder standing where
// authorized_keys belongs is named as the fault.
TEST(SshCard, OffersAKeyFileLeftInTheStateFolder)
{
    ReaderApp app(apptest::Network::connected);
    qgtest::TempDir client;
    ASSERT_EQ(qgtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "owner@laptop", "-f", client.path("id")})
                  .status,
              0);
    const std::string key = qgtest::read_file(client.path("id.pub"));
    app.root().write("state/id_ed25519.pub", key);
    std::string listed = qgtest::run({"ssh-keygen", "-l", "-f", client.path("id.pub")}).out;
    std::string fingerprint = listed.substr(listed.find("SHA256:"), listed.find(' ', listed.find("SHA256:")) -
                                                                         listed.find("SHA256:"));
    const std::string offer = "Authorize this key for SSH login?\n\nssh-ed25519 " + fingerprint +
                              "\nowner@laptop, from id_ed25519.pub in the state folder.";
    auto offers = [&] {
        std::vector<std::string> shown;
        for (const auto& r : qgtest::records_of(app.display_list(), "dialog"))
            shown.push_back(r.field(2) + "|" + r.field(3) + "|" + r.field(4));
        return shown;
    };

    auto declined = app.run(apptest::tap(ControlId::start) + "wait 200\npress 2\nwait-text 5000 " + kWhereKeysGo + "\n");
    EXPECT_EQ(declined.status, 0) << declined.err;
    EXPECT_EQ(offers(), std::vector<std::string>{offer + "|Authorize|Not now"});
    EXPECT_FALSE(app.root().exists("state/authorized_keys"));

    auto accepted = app.run(apptest::tap(ControlId::start) + "wait 200\npress 1\nwait-text 20000 RUNNING\n");
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(app.root().read("state/authorized_keys"), key);
    EXPECT_EQ(app.root().mode("state/authorized_keys"), 0600u);
    EXPECT_TRUE(list_shows(app, "Public keys: 1 entry"));
    EXPECT_EQ(app.quillgate({"background-stop", "ssh"}).status, 0);

    // Authorized once, it is not offered again.
    auto again = app.run(apptest::tap(ControlId::start) + "wait-text 20000 RUNNING\n");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(offers(), std::vector<std::string>{});
    EXPECT_EQ(app.quillgate({"background-stop", "ssh"}).status, 0);

    std::filesystem::remove(app.root().path("state/authorized_keys"));
    std::filesystem::remove(app.root().path("state/id_ed25519.pub"));
    app.root().write("state/authorized_keys/id_ed25519.pub", key);
    auto folder = app.run(apptest::tap(ControlId::start) +
                          "wait-text 5000 authorized_keys in the folder system/share/quillgate/state of the reader's "
                          "storage is a folder. Delete it, then put the line of your id_ed25519.pub in a file of that "
                          "name.\n");
    EXPECT_EQ(folder.status, 0) << folder.err;
}

}  // namespace
