// The FTP service's preparation as an ordinary account: the generated
// files and the checks before the server starts.
#include "support/ftp_config.hpp"
#include "support/quillgate.hpp"
#include "support/service_root.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Runs serve ftp against a throwaway service root and compares what it leaves on disk or prints
// with exact expectations. The two configuration tests set the root up first, then hand over to a
// shared helper that starts the tool, finds the session directory from its output, inspects the
// files there while the server runs, and looks again after SIGTERM. The refusal table goes the
// other way: each row spoils one or two preconditions, runs the tool to its end and expects one
// error line. Both share the fixture's root and its skip for the superuser.
class ServeFtp : public testing::Test {
protected:
    // Skipping here keeps the test body from running, in the refusal tests too, since they inherit
    // this fixture.
    void SetUp() override
    {
        if (::geteuid() == 0)
            GTEST_SKIP() << "runs as an ordinary account; the superuser's case is a root test";
    }

    // Starts serve ftp, checks the generated files, stops it.
    void expect_generated(bool anonymous)
    {
        qgtest::Child child({root.path("bin/quillgate"), "--root", root.path(), "serve", "ftp"});
        // An early exit also ends the wait, so a failed start is reported by the next check with
        // its stderr instead of by a timeout.
        ASSERT_TRUE(qgtest::eventually([&] { return child.out().find("listening") != std::string::npos || child.exited(); }));
        ASSERT_FALSE(child.exited()) << child.err();
        std::string dir = qgtest::session_dir_from(child.out());
        // The passive range is expected to end nine above its lowest port, so a minimum of 5000
        // would give 5009.
        qgtest::FtpConfigValues v{false, anonymous, "127.0.0.1", root.path("ftp"), qgtest::current_account(), dir,
                                  root.ftp_port, root.pasv_min, root.pasv_min + 9};
        EXPECT_EQ(qgtest::read_file(dir + "/vsftpd.conf"), qgtest::expected_ftp_config(v));
        EXPECT_EQ(qgtest::read_file(dir + "/ftp-users"),
                  anonymous ? "anonymous\nftp\n" : qgtest::current_account() + "\n");
        struct stat st;
        ASSERT_EQ(::lstat((dir + "/empty").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask 07777 keeps the setuid, setgid and sticky bits, so a stray special bit fails
        // the comparison as well.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat((dir + "/vsftpd.conf").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::string log = qgtest::read_file(dir + "/ftp.log");
        // The three lines must follow one another directly, which rules out an extra argument
        // after the configuration path.
        EXPECT_NE(log.find("arg: " + root.path("bin/vsftpd") + "\narg: " + dir + "/vsftpd.conf\npassword file: " +
                           dir + "/ftp-password.hash\n"),
                  std::string::npos)
            << log;
        // The verifier is copied into the session only in password mode; its presence has to be
        // tested before the stop, which removes it.
        bool verifier = ::access((dir + "/ftp-password.hash").c_str(), F_OK) == 0;
        EXPECT_EQ(verifier, !anonymous);
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(5s).status, 0);
        // The configuration outlives the session, while the password verifier must be gone once
        // the tool has ended.
        EXPECT_NE(::access((dir + "/vsftpd.conf").c_str(), F_OK), -1);
        EXPECT_EQ(::access((dir + "/ftp-password.hash").c_str(), F_OK), -1);
    }

    qgtest::ServiceRoot root;
};

TEST_F(ServeFtp, PasswordModeConfiguration)
{
    // The verifier must be in the state directory before the start, because password mode opens it
    // during preparation.
    root.write("state/ftp-password.hash", "verifier\n");
    expect_generated(false);
}

TEST_F(ServeFtp, AnonymousModeConfiguration)
{
    root.configure("ftp_auth=anonymous\n");
    expect_generated(true);
}

// What the owner reads when ftp_user names no account FTP may use.
std::string account_refusal(const std::string& account)
{
    return "FTP requires an existing non-root account: " + account +
           ". Set ftp_user in quillgate.conf to an existing account other than root.";
}

// One row of the table. The message is a function rather than a string because its paths are known
// only once the fixture has made its root.
struct Refusal {
    const char* name;
    std::string extra_settings;
    void (*prepare)(qgtest::ServiceRoot&);
    std::string (*message)(const qgtest::ServiceRoot&);
};

class FtpRefusal : public ServeFtp, public testing::WithParamInterface<Refusal> {};

TEST_P(FtpRefusal, StopsBeforeTheServerStarts)
{
    root.configure(GetParam().extra_settings);
    root.write("state/ftp-password.hash", "verifier\n");
    // Runs last, so that a row can remove the verifier written just above.
    GetParam().prepare(root);
    auto r = qgtest::quillgate(root, {"serve", "ftp"});
    EXPECT_EQ(r.status, 1);
    // Nothing on stdout means no listening line was printed before the refusal.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillgate: " + GetParam().message(root) + "\n");
}

auto no_change = [](qgtest::ServiceRoot&) {};

INSTANTIATE_TEST_SUITE_P(
    Table, FtpRefusal,
    testing::Values(
        Refusal{"RootAccount", "ftp_user=root\n", no_change,
                [](const qgtest::ServiceRoot&) { return account_refusal("root"); }},
        Refusal{"NoSuchAccount", "ftp_user=no-such-account\n", no_change,
                [](const qgtest::ServiceRoot&) { return account_refusal("no-such-account"); }},
        Refusal{"AnotherAccount", "ftp_user=nobody\n", no_change,
                [](const qgtest::ServiceRoot&) {
                    // The account is neither root nor the one running the test, so it gets a
                    // different message from the two rows above.
                    return std::string("FTP must use the launching account; set ftp_user=current");
                }},
        Refusal{"NoPassword", "", [](qgtest::ServiceRoot& r) { ::unlink(r.path("state/ftp-password.hash").c_str()); },
                [](const qgtest::ServiceRoot& r) {
                    return "open " + r.path("state/ftp-password.hash") + ": No such file or directory";
                }},
        Refusal{"RootIsALink", "", [](qgtest::ServiceRoot& r) {
                    ::rename(r.path("ftp").c_str(), r.path("real-ftp").c_str());
                    ::symlink(r.path("real-ftp").c_str(), r.path("ftp").c_str());
                },
                [](const qgtest::ServiceRoot&) {
                    // The link leads to a real directory, so a check that followed links would
                    // accept it.
                    return std::string("FTP root must be an existing directory, not a symlink");
                }},
        Refusal{"RootIsMissing", "", [](qgtest::ServiceRoot& r) { ::rmdir(r.path("ftp").c_str()); },
                [](const qgtest::ServiceRoot&) {
                    return std::string("FTP root must be an existing directory, not a symlink");
                }},
        // The verifier is checked before the root, the account before the port.
        Refusal{"VerifierBeforeRoot", "ftp_root=/no/such/folder\n",
                [](qgtest::ServiceRoot& r) { ::unlink(r.path("state/ftp-password.hash").c_str()); },
                [](const qgtest::ServiceRoot& r) {
                    // Both the verifier and the root are missing here; getting the verifier's
                    // error shows which check comes first.
                    return "open " + r.path("state/ftp-password.hash") + ": No such file or directory";
                }},
        Refusal{"AccountBeforePort", "ftp_user=root\nbind_address=192.0.2.1\n", no_change,
                [](const qgtest::ServiceRoot&) { return account_refusal("root"); }}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
