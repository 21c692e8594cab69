// Who gets in: the launching account with an authorized key or the
// password of the verifier, nobody else, and not for long when wrong.
#include "ssh_server.hpp"

#include <chrono>

using sshtest::SshServer;

namespace {

TEST(SshLogin, AuthorizedKeyLogsIn)
{
    SshServer server;
    auto r = qgtest::run(server.ssh_key({"id -un"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, server.user() + "\n");
    EXPECT_NE(server.log().find(": user \"" + server.user() + "\" publickey: accepted\n"), std::string::npos)
        << server.log();
}

TEST(SshLogin, EcdsaAndRsaKeysLogInToo)
{
    SshServer server;
    for (std::vector<std::string> type : {std::vector<std::string>{"ecdsa", "-b", "384"},
                                          std::vector<std::string>{"rsa", "-b", "2048"}}) {
        std::string key = server.path("id_" + type[0]);
        auto made = qgtest::run({"ssh-keygen", "-q", "-t", type[0], type[1], type[2], "-N", "", "-f", key});
        ASSERT_EQ(made.status, 0) << made.err;
        qgtest::write_file(server.path("authorized_keys"), qgtest::read_file(key + ".pub"));
        auto r = qgtest::run(server.ssh({"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", key}, {"echo", type[0]}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, type[0] + "\n");
    }
    // The same RSA key signing with SHA-1 is not accepted.
    auto sha1 = qgtest::run(server.ssh({"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                                        "PubkeyAcceptedAlgorithms=ssh-rsa", "-i", server.path("id_rsa")},
                                       {"true"}));
    EXPECT_EQ(sha1.status, 255);
}

TEST(SshLogin, PasswordMatchingTheVerifierLogsIn)
{
    SshServer server;
    auto r = qgtest::run(server.ssh(server.with_password(), {"echo in"}), server.password_env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in\n");
    EXPECT_EQ(server.password_prompts(), 1);
    EXPECT_NE(server.log().find("password: accepted\n"), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find(sshtest::kPassword), std::string::npos);
}

TEST(SshLogin, PasswordsAreRefusedWithMinusS)
{
    SshServer server({.passwords = false});
    auto r = qgtest::run(server.ssh(server.with_password(), {"echo in"}), server.password_env());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << r.err;
    EXPECT_EQ(server.password_prompts(), 0);
}

TEST(SshLogin, OtherAccountNamesAreRefused)
{
    SshServer server;
    auto by_key = qgtest::run(server.ssh(server.with_key(), {"true"}, "root-or-anyone"));
    EXPECT_EQ(by_key.status, 255);
    auto by_password =
        qgtest::run(server.ssh(server.with_password(), {"true"}, "root-or-anyone"), server.password_env());
    EXPECT_EQ(by_password.status, 255);
    EXPECT_NE(server.log().find("user \"root-or-anyone\" password: refused after 3 failed attempts"),
              std::string::npos)
        << server.log();
}

TEST(SshLogin, ThirdWrongPasswordClosesTheConnection)
{
    SshServer server;
    server.type_password("not the password at all");
    auto r = qgtest::run(server.ssh(server.with_password(), {"true"}), server.password_env());
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Too many authentication failures"), std::string::npos) << r.err;
    // The client may ask again while the disconnect is on its way; such
    // late attempts are refused unchecked.
    EXPECT_GE(server.password_prompts(), 3);
    EXPECT_LE(server.password_prompts(), 5);
    EXPECT_NE(server.log().find("password: refused after 3 failed attempts\n"), std::string::npos) << server.log();
}

// Wrong passwords cost the guessing address time: each failure waits
// before it is answered, and past a few failures new connections from that
// address are refused for a while, even with the right key. Another address
// is not touched.
TEST(SshLogin, PasswordGuessingShutsOutOnlyTheGuessingAddress)
{
    SshServer server;
    server.type_password("not the password at all");
    auto started = std::chrono::steady_clock::now();
    auto guess = qgtest::run(server.ssh(server.with_password(), {"true"}, {}, "127.0.1.7"), server.password_env());
    EXPECT_EQ(guess.status, 255);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    guess = qgtest::run(server.ssh(server.with_password(), {"true"}, {}, "127.0.1.7"), server.password_env());
    EXPECT_EQ(guess.status, 255);
    EXPECT_NE(server.log().find("127.0.1.7: too many failed passwords; new connections refused for "), std::string::npos)
        << server.log();

    auto shut_out = qgtest::run(server.ssh(server.with_key(), {"echo in"}, {}, "127.0.1.7"));
    EXPECT_EQ(shut_out.status, 255);
    EXPECT_EQ(shut_out.out, "");
    for (const char* owner : {"127.0.0.1", "127.0.1.8"}) {
        auto r = qgtest::run(server.ssh(server.with_key(), {"echo in"}, {}, owner));
        EXPECT_EQ(r.status, 0) << owner << ": " << r.err << server.log();
        EXPECT_EQ(r.out, "in\n");
    }
}

// A server that reads late gets the client's NEWKEYS and its service
// request in one read; the request must still be answered.
TEST(SshLogin, KeyAndPasswordLoginsWhenTheServerReadsLate)
{
    SshServer server({.preload = QG_SSH_SLOW_READS});
    auto by_key = qgtest::run(server.ssh_key({"echo key"}));
    EXPECT_EQ(by_key.status, 0) << by_key.err << server.log();
    EXPECT_EQ(by_key.out, "key\n");
    auto by_password = qgtest::run(server.ssh(server.with_password(), {"echo password"}), server.password_env());
    EXPECT_EQ(by_password.status, 0) << by_password.err << server.log();
    EXPECT_EQ(by_password.out, "password\n");
}

TEST(SshLogin, MalformedVerifierRefusesEveryPassword)
{
    SshServer server;
    qgtest::write_file(server.path("password.hash"), "qg1$0$00$00\n");
    auto r = qgtest::run(server.ssh(server.with_password(), {"true"}), server.password_env());
    EXPECT_EQ(r.status, 255);
}

// authorized_keys options: the ones the server implements change what the
// key may do; any other refuses the line instead of being ignored.
struct KeyOptionCase {
    const char* options;
    std::vector<std::string> extra;
    std::string command;
    int status;
    std::string out;
    std::string err = {};
};

class SshKeyOptions : public testing::TestWithParam<KeyOptionCase> {};

TEST_P(SshKeyOptions, ApplyOrRefuse)
{
    const KeyOptionCase& c = GetParam();
    SshServer server;
    qgtest::write_file(server.path("authorized_keys"),
                       std::string(c.options) + " " + qgtest::read_file(server.path("id.pub")));
    auto r = qgtest::run(server.ssh_key({c.command}, c.extra));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SshKeyOptions,
    testing::Values(
        KeyOptionCase{"command=\"echo forced $SSH_ORIGINAL_COMMAND\"", {}, "echo asked", 0, "forced echo asked\n"},
        KeyOptionCase{"from=\"127.0.0.0/8,!10.*\"", {}, "echo near", 0, "near\n"},
        KeyOptionCase{"from=\"10.0.0.0/8\"", {}, "echo near", 255, ""},
        KeyOptionCase{"from=\"127.0.0.1,!127.0.0.*\"", {}, "echo near", 255, ""},
        // A client that insists on a terminal gives up when it gets none.
        KeyOptionCase{"no-pty", {"-tt"}, "tty", 255, "", "PTY allocation request failed"},
        KeyOptionCase{"restrict,pty", {"-tt"}, "tty >/dev/null && echo terminal", 0, "terminal\r\n"},
        KeyOptionCase{"environment=\"A=1\"", {}, "true", 255, ""},
        KeyOptionCase{"tunnel=\"1\"", {}, "true", 255, ""}));

}  // namespace
