// The real server and key tool as the package runs them: installed in an
// install root and started by "quillgate serve ssh".
#include "ssh_server.hpp"

#include "support/login_record.hpp"
#include "support/service_root.hpp"

#include <csignal>
#include <regex>

namespace {

TEST(SshThroughServe, FirstStartMakesTheKeyAndAdmitsKeyAndPassword)
{
    qgtest::ServiceRoot root;
    root.install("dropbear");
    root.install("dropbearkey");
    root.configure("auth=both\n");
    qgtest::TempDir client;
    ASSERT_EQ(qgtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client.path("id")}).status, 0);
    root.write("state/authorized_keys", qgtest::read_file(client.path("id.pub")));
    qg::Settings settings{};
    std::strcpy(settings.state_dir, root.path("state").c_str());
    ASSERT_EQ(qg::set_password(settings, "ssh", sshtest::kPassword.c_str()), 0);

    qgtest::Child serve({root.path("bin/quillgate"), "--root", root.path(), "serve", "ssh"});
    ASSERT_TRUE(qgtest::eventually([&] { return serve.out().find(" listening on ") != std::string::npos || serve.exited(); }))
        << serve.err();
    ASSERT_FALSE(serve.exited()) << serve.err();
    EXPECT_TRUE(root.exists("state/host_ed25519"));
    EXPECT_EQ(root.mode("state/host_ed25519"), 0600u);

    std::string user = qgtest::current_account();
    std::vector<std::string> common = {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + client.path("known_hosts"),
                                       "-o", "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR",
                                       "-p", std::to_string(root.ssh_port)};
    std::vector<std::string> by_key = {"ssh", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i",
                                       client.path("id")};
    by_key.insert(by_key.end(), common.begin(), common.end());
    by_key.insert(by_key.end(), {user + "@127.0.0.1", "echo key"});
    auto key = qgtest::run(by_key);
    EXPECT_EQ(key.status, 0) << key.err;
    EXPECT_EQ(key.out, "key\n");

    qgtest::write_file(client.path("typed"), sshtest::kPassword);
    qgtest::write_file(client.path("askpass"), "#!/bin/sh\ncat '" + client.path("typed") + "'\n", 0700);
    std::vector<std::string> by_password = {"ssh", "-o", "PubkeyAuthentication=no", "-o",
                                            "PreferredAuthentications=password"};
    by_password.insert(by_password.end(), common.begin(), common.end());
    by_password.insert(by_password.end(), {user + "@127.0.0.1", "echo password"});
    qgtest::RunOptions askpass;
    askpass.env["SSH_ASKPASS"] = client.path("askpass");
    askpass.env["SSH_ASKPASS_REQUIRE"] = "force";
    auto password = qgtest::run(by_password, askpass);
    EXPECT_EQ(password.status, 0) << password.err;
    EXPECT_EQ(password.out, "password\n");

    // The fingerprint the command line prints is the one clients see.
    auto printed = qgtest::quillgate(root, {"fingerprint"});
    EXPECT_EQ(printed.status, 0) << printed.err;
    std::size_t at = printed.out.find("SHA256:");
    ASSERT_NE(at, std::string::npos) << printed.out;
    std::string fingerprint = printed.out.substr(at, printed.out.find('\n', at) - at);
    qgtest::RunOptions scanned;
    scanned.input = qgtest::run({"ssh-keyscan", "-p", std::to_string(root.ssh_port), "127.0.0.1"}).out;
    EXPECT_NE(qgtest::run({"ssh-keygen", "-lf", "-"}, scanned).out.find(" " + fingerprint + " "), std::string::npos);

    serve.signal(SIGTERM);
    serve.wait(std::chrono::seconds(10));
    EXPECT_TRUE(qgtest::eventually([&] { return sshtest::processes_with(root.path()).empty(); },
                                   std::chrono::seconds(3)));
    EXPECT_FALSE(qgtest::port_open(root.ssh_port));
}

TEST(SshThroughServe, KeyOnlyLoginRefusesPasswords)
{
    qgtest::ServiceRoot root;
    root.install("dropbear");
    root.install("dropbearkey");
    root.configure("auth=key\n");
    qgtest::TempDir client;
    qgtest::write_file(client.path("askpass"), "#!/bin/sh\necho asked >> '" + client.path("asked") + "'\necho x\n",
                       0700);
    qgtest::Child serve({root.path("bin/quillgate"), "--root", root.path(), "serve", "ssh"});
    ASSERT_TRUE(qgtest::eventually([&] { return serve.out().find(" listening on ") != std::string::npos || serve.exited(); }))
        << serve.err();
    qgtest::RunOptions askpass;
    askpass.env["SSH_ASKPASS"] = client.path("askpass");
    askpass.env["SSH_ASKPASS_REQUIRE"] = "force";
    auto r = qgtest::run({"ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=/dev/null", "-o",
                          "StrictHostKeyChecking=no", "-o", "PubkeyAuthentication=no", "-p",
                          std::to_string(root.ssh_port), qgtest::current_account() + "@127.0.0.1", "true"},
                         askpass);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << r.err;
    EXPECT_EQ(qgtest::read_file(client.path("asked")), "");
    serve.signal(SIGTERM);
    serve.wait(std::chrono::seconds(10));
}

}  // namespace

namespace {

// doctor lists the refusals of the session serve owns, with the offered
// key's fingerprint, and the owner's last login.
TEST(SshThroughServe, DoctorListsRefusalsAndTheLastLogin)
{
    qgtest::ServiceRoot root;
    root.install("dropbear");
    root.install("dropbearkey");
    root.configure("auth=key\n");
    qgtest::TempDir client;
    for (const char* name : {"id", "other"})
        ASSERT_EQ(qgtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client.path(name)}).status, 0);
    root.write("state/authorized_keys", qgtest::read_file(client.path("id.pub")));

    qgtest::Child serve({root.path("bin/quillgate"), "--root", root.path(), "serve", "ssh"});
    ASSERT_TRUE(qgtest::eventually([&] { return serve.out().find(" listening on ") != std::string::npos || serve.exited(); }))
        << serve.err();
    ASSERT_FALSE(serve.exited()) << serve.err();

    std::string user = qgtest::current_account();
    auto ssh_with = [&](const std::string& key) {
        return qgtest::run({"ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + client.path("known_hosts"), "-o",
                            "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "-o",
                            "IdentitiesOnly=yes", "-i", client.path(key), "-p", std::to_string(root.ssh_port),
                            user + "@127.0.0.1", "true"});
    };
    EXPECT_EQ(ssh_with("other").status, 255);
    EXPECT_EQ(ssh_with("id").status, 0);

    auto doctor = qgtest::quillgate(root, {"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    auto literal = [](const std::string& text) {
        return std::regex_replace(text, std::regex(R"([.+*?^$()\[\]{}|\\/])"), R"(\$&)");
    };
    const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    EXPECT_TRUE(std::regex_search(doctor.out, std::regex("\nSSH last login: " + time + " from 127\\.0\\.0\\.1, user \"" +
                                                         user + "\", publickey; key " +
                                                         literal(qgtest::key_fingerprint(client.path("id.pub"))) + "\n")))
        << doctor.out;
    EXPECT_TRUE(std::regex_search(doctor.out, std::regex("\nSSH refused: " + time + " from 127\\.0\\.0\\.1, user \"" +
                                                         user + "\", publickey: key not authorized; key " +
                                                         literal(qgtest::key_fingerprint(client.path("other.pub"))) + "\n")))
        << doctor.out;
    EXPECT_EQ(doctor.out.find("FTP refus"), std::string::npos) << doctor.out;

    serve.signal(SIGTERM);
    serve.wait(std::chrono::seconds(10));
}

}  // namespace
