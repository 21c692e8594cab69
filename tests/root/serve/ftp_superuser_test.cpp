// The FTP service started by the superuser: confinement switched on, any
// non-root account allowed as the FTP account.
#include "support/ftp_config.hpp"
#include "support/quillgate.hpp"
#include "support/service_root.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Runs the real program once with local logins and once with anonymous ones, and compares the
// files it writes into its session folder with the expected text.
TEST(ServeFtpAsSuperuser, ConfinesSessionsAndDropsPrivileges)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs the superuser";
    for (bool anonymous : {false, true}) {
        qgtest::ServiceRoot root;
        root.configure(anonymous ? "ftp_auth=anonymous\nftp_user=nobody\n" : "ftp_user=nobody\n");
        root.write("state/ftp-password.hash", "verifier\n");
        qgtest::Child child({root.path("bin/quillgate"), "--root", root.path(), "serve", "ftp"});
        // Waiting also ends when the child exits, so a failed start is reported with its error
        // output.
        ASSERT_TRUE(qgtest::eventually([&] { return child.out().find("listening") != std::string::npos || child.exited(); }));
        ASSERT_FALSE(child.exited()) << child.err();
        std::string dir = qgtest::session_dir_from(child.out());
        // The leading true stands for the superuser, which turns confinement on in the expected
        // text. The passive range holds ten ports: a pasv_min of 40000 gives 40000 to 40009.
        qgtest::FtpConfigValues v{true, anonymous, "127.0.0.1", root.path("ftp"), "nobody", dir,
                                  root.ftp_port, root.pasv_min, root.pasv_min + 9};
        EXPECT_EQ(qgtest::read_file(dir + "/vsftpd.conf"), qgtest::expected_ftp_config(v));
        EXPECT_EQ(qgtest::read_file(dir + "/ftp-users"), anonymous ? "anonymous\nftp\n" : "nobody\n");
        // SIGTERM has to end the service with status 0, not as a death by signal.
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(5s).status, 0);
    }
}

}  // namespace
