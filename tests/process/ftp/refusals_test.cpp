// Why an FTP login was refused, as the owner reads it in the session's
// login record, for what curl and lftp send; a login that works is kept as
// the last.
#include "support/ftp_server.hpp"
#include "support/login_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using qgtest::FtpOptions;
using qgtest::FtpServer;
using qgtest::kFtpPassword;

namespace {

enum class Client { curl, lftp };

// One row gives one server and one client run that must fail. The server's own account is read
// from the started server, so the table marks it with null and the test fills it in.
struct RefusalCase {
    const char* name;
    bool anonymous_server;
    Client client;
    const char* user;      // null: the server's account; "" logs in anonymously
    const char* password;
    const char* account;   // as the record keeps it; null: the server's account
    const char* method;
    const char* reason;
};

// Each row should have one reason to fail. LftpUnknownUser, for example, sends the real password,
// so only the account can be at fault.
const RefusalCase kCases[] = {
    {"CurlWrongPassword", false, Client::curl, nullptr, "not-the-password", nullptr, "password", "wrong password"},
    {"LftpWrongPassword", false, Client::lftp, nullptr, "not-the-password", nullptr, "password", "wrong password"},
    {"LftpUnknownUser", false, Client::lftp, "nosuchuser", kFtpPassword.c_str(), "nosuchuser", "password",
     "unknown user"},
    {"CurlAnonymousOff", false, Client::curl, "", "", "anonymous", "anonymous", "anonymous login is off"},
    {"CurlPasswordsOff", true, Client::curl, nullptr, kFtpPassword.c_str(), nullptr, "password",
     "password login is off"},
};

// lftp parses its script itself, so a space or semicolon in the user or password, or a comma in
// the user, would break the command. curl splits -u at the first colon, so the user must hold
// none.
std::vector<std::string> client_argv(const RefusalCase& c, const FtpServer& server, const std::string& user)
{
    if (c.client == Client::curl) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30"};
        // Without -u curl logs in as anonymous by itself, and the row's password goes unused. Null
        // is tested first, so user[0] is read only from a real string.
        if (c.user == nullptr || c.user[0] != '\0')
            argv.insert(argv.end(), {"-u", user + ":" + c.password});
        argv.push_back(server.url());
        return argv;
    }
    // open alone does not connect; the ls makes lftp log in, and its failure becomes the exit
    // status. One try and a short timeout keep a refused login from being repeated for long.
    return {"lftp", "-c",
            "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; open -u " + user + "," + c.password +
                " -p " + std::to_string(server.port()) + " 127.0.0.1; ls"};
}

class FtpRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(FtpRefusal, IsKeptWithItsReason)
{
    const RefusalCase& c = GetParam();
    FtpOptions options;
    options.anonymous = c.anonymous_server;
    FtpServer server(options);
    if (!c.anonymous_server)
        server.set_password(kFtpPassword);
    ASSERT_TRUE(server.start()) << server.log();
    const std::string owner = server.options().ftp_user;

    auto r = qgtest::run(client_argv(c, server, c.user == nullptr ? owner : c.user));
    EXPECT_NE(r.status, 0) << r.out << r.err;

    std::vector<qgtest::Refusal> refusals = qgtest::read_refusals(server.session("ftp-logins"));
    // Must stop the test on failure, since refusals[0] is read below.
    ASSERT_EQ(refusals.size(), 1u) << server.log();
    EXPECT_EQ(refusals[0].reason, c.reason);
    EXPECT_EQ(refusals[0].method, c.method);
    EXPECT_EQ(refusals[0].address, "127.0.0.1");
    EXPECT_EQ(refusals[0].account, c.account == nullptr ? owner : c.account);
    // Repeats from one address add to the attempts of its entry, and a client may try again by
    // itself, so only the lower bound is fixed.
    EXPECT_GE(refusals[0].attempts, 1u);
    EXPECT_EQ(refusals[0].key, "");
    EXPECT_EQ(qgtest::read_last_login(server.session("ftp-logins")).address, "");
    // Nothing secret is kept.
    if (c.password[0] != '\0') {
        // An empty password is left out because a search for an empty string matches at position 0
        // and would fail this check every time.
        EXPECT_EQ(qgtest::read_file(server.session("ftp-logins")).find(c.password), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FtpRefusal, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(FtpLoginRecord, KeepsTheLastLoginAndNoRefusal)
{
    FtpOptions options;
    options.anonymous = false;
    FtpServer server(options);
    server.set_password(kFtpPassword);
    ASSERT_TRUE(server.start()) << server.log();
    auto r = qgtest::run({"curl", "-sS", "--max-time", "30", "-u", server.options().ftp_user + ":" + kFtpPassword,
                          server.url()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The last login comes back in the same type as a refusal, though it was accepted.
    qgtest::Refusal login = qgtest::read_last_login(server.session("ftp-logins"));
    EXPECT_EQ(login.address, "127.0.0.1");
    EXPECT_EQ(login.account, server.options().ftp_user);
    EXPECT_EQ(login.method, "password");
    EXPECT_EQ(qgtest::read_refusals(server.session("ftp-logins")).size(), 0u);
}

}  // namespace

namespace {

// Many addresses guessing keep the record at its size, and the owner's one
// refusal, older than all of theirs, stays in it.
TEST(FtpLoginRecord, AFloodOfAddressesLeavesTheOwnersRefusal)
{
    FtpOptions options;
    options.anonymous = false;
    FtpServer server(options);
    server.set_password(kFtpPassword);
    ASSERT_TRUE(server.start()) << server.log();
    const std::string owner = server.options().ftp_user;
    auto mistyped = qgtest::run({"curl", "-sS", "--max-time", "30", "-u", owner + ":mistyped", server.url()});
    EXPECT_NE(mistyped.status, 0);

    // Two clients at once, so that a third place stays for a session still
    // ending; each address guesses twice on one connection.
    constexpr int kAddresses = 20;
    std::vector<std::thread> guessers;
    for (int lane = 0; lane < 2; ++lane)
        guessers.emplace_back([&, lane] {
            // Lane 0 takes the even n and lane 1 the odd, so no address is used by both threads.
            for (int n = lane; n < kAddresses; n += 2) {
                std::string source = "127.0.3." + std::to_string(n + 1);
                qgtest::FtpClient guesser(server.port(), source.c_str());
                // The greeting comes before any command and is taken here.
                guesser.reply();
                for (int attempt = 0; attempt < 2; ++attempt) {
                    guesser.command("USER guess" + std::to_string(n));
                    guesser.command("PASS guess");
                }
            }
        });
    // The record is read only after both lanes are done; destroying a thread that was not joined
    // would also end the program.
    for (std::thread& guesser : guessers)
        guesser.join();

    std::vector<qgtest::Refusal> refusals = qgtest::read_refusals(server.session("ftp-logins"));
    // 21 addresses were refused, the owner's and 20 guessers, so this holds only while
    // kRefusalSlots is at most 21.
    EXPECT_EQ(refusals.size(), qg::kRefusalSlots);
    auto owners = std::find_if(refusals.begin(), refusals.end(),
                               [](const qgtest::Refusal& r) { return r.address == "127.0.0.1"; });
    ASSERT_NE(owners, refusals.end()) << server.log();
    EXPECT_EQ(owners->account, owner);
    EXPECT_EQ(owners->reason, "wrong password");
    EXPECT_EQ(owners->attempts, 1u);
    for (const qgtest::Refusal& r : refusals) {
        if (r.address != "127.0.0.1") {
            EXPECT_EQ(r.reason, "unknown user") << r.address;
            EXPECT_EQ(r.attempts, 2u) << r.address;
        }
    }
}

}  // namespace
