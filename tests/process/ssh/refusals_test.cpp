// Why a login was refused, as the owner reads it in the session's login
// record: the reason in the owner's words, the name and the address, the
// fingerprint of the key offered; a login that works is kept as the last.
#include "ssh_server.hpp"

#include "support/login_record.hpp"

#include <regex>

using sshtest::SshServer;

namespace {

struct RefusalCase {
    const char* name;
    bool passwords;              // false: the server refuses password logins (-s)
    std::vector<std::string> client;
    const char* user;            // null: the owner
    bool wrong_key;              // offers a key that authorized_keys does not hold
    const char* method;
    const char* reason;
};

const RefusalCase kCases[] = {
    {"WrongKey", true, {}, nullptr, true, "publickey", "key not authorized"},
    {"WrongPassword", true, {}, nullptr, false, "password", "wrong password"},
    {"PasswordsOff", false, {}, nullptr, false, "password", "password login is off"},
    {"UnknownUser", true, {}, "someone-else", false, "password", "unknown user"},
    {"OnlySshRsaHostKeys", true, {"-o", "HostKeyAlgorithms=ssh-rsa"}, nullptr, false, "key exchange",
     "no common algorithm (client offers only ssh-rsa)"},
};

class SshRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(SshRefusal, IsKeptWithItsReason)
{
    const RefusalCase& c = GetParam();
    SshServer server({.passwords = c.passwords});
    std::vector<std::string> options = c.client;
    qgtest::RunOptions run;
    std::string offered;
    if (c.wrong_key) {
        auto made = qgtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", server.path("other")});
        ASSERT_EQ(made.status, 0) << made.err;
        SshServer::append(options, {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                                    "PasswordAuthentication=no", "-i", server.path("other")});
        offered = qgtest::key_fingerprint(server.path("other.pub"));
        ASSERT_NE(offered, "");
    } else if (std::string(c.method) == "password") {
        server.type_password("not the password at all");
        SshServer::append(options, server.with_password());
        run = server.password_env();
    } else {
        SshServer::append(options, server.with_key());
    }
    auto r = qgtest::run(server.ssh(options, {"true"}, c.user == nullptr ? "" : c.user), run);
    EXPECT_EQ(r.status, 255) << r.err;

    const std::string record = server.path("ssh-logins");
    std::vector<qgtest::Refusal> refusals;
    EXPECT_TRUE(qgtest::eventually([&] { return !(refusals = qgtest::read_refusals(record)).empty(); }))
        << server.log();
    ASSERT_EQ(refusals.size(), 1u) << server.log();
    const qgtest::Refusal& refused = refusals[0];
    EXPECT_EQ(refused.reason, c.reason);
    EXPECT_EQ(refused.method, c.method);
    EXPECT_EQ(refused.address, "127.0.0.1");
    EXPECT_EQ(refused.account, std::string(c.method) == "key exchange" ? "" : c.user ? c.user : server.user());
    EXPECT_EQ(refused.key, offered);
    EXPECT_GE(refused.attempts, 1u);
    EXPECT_EQ(qgtest::read_last_login(record).address, "");
    // Nothing secret is kept.
    EXPECT_EQ(qgtest::read_file(record).find("not the password at all"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, SshRefusal, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(SshLoginRecord, KeepsTheOwnersLastLoginWithItsKey)
{
    SshServer server;
    auto r = qgtest::run(server.ssh_key({"true"}));
    EXPECT_EQ(r.status, 0) << r.err;
    qgtest::Refusal login = qgtest::read_last_login(server.path("ssh-logins"));
    EXPECT_EQ(login.address, "127.0.0.1");
    EXPECT_EQ(login.account, server.user());
    EXPECT_EQ(login.method, "publickey");
    EXPECT_EQ(login.key, qgtest::key_fingerprint(server.path("id.pub")));
    EXPECT_EQ(qgtest::read_refusals(server.path("ssh-logins")).size(), 0u);
}

// An address shut out after wrong passwords is told why by the client, and
// the record says how long it has to wait.
TEST(SshLoginRecord, APenalisedAddressIsToldWhyAndRecorded)
{
    SshServer server;
    server.type_password("not the password at all");
    for (int round = 0; round < 2; ++round) {
        auto guess = qgtest::run(server.ssh(server.with_password(), {"true"}, {}, "127.0.1.9"), server.password_env());
        EXPECT_EQ(guess.status, 255);
    }
    ASSERT_TRUE(qgtest::eventually([&] {
        return server.log().find("127.0.1.9: too many failed passwords") != std::string::npos;
    })) << server.log();

    auto shut_out = qgtest::run(server.ssh(server.with_key(), {"echo in"}, {}, "127.0.1.9"));
    EXPECT_EQ(shut_out.status, 255);
    EXPECT_EQ(shut_out.out, "");
    EXPECT_TRUE(std::regex_search(
        shut_out.err, std::regex("Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:1: too many failed logins from "
                                 "your address; try again in [0-9]+ s")))
        << shut_out.err;

    std::vector<qgtest::Refusal> refusals = qgtest::read_refusals(server.path("ssh-logins"));
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].address, "127.0.1.9");
    EXPECT_EQ(refusals[0].method, "connection");
    EXPECT_TRUE(std::regex_match(refusals[0].reason, std::regex("too many failed attempts; try again in [0-9]+ s")))
        << refusals[0].reason;
    // Every wrong password and the refused connection, in the one entry.
    EXPECT_GE(refusals[0].attempts, 7u);
}

}  // namespace
