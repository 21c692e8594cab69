// quillgate serve ftp started by the superuser, with our built FTP server:
// logins land in the FTP root as the configured account.
#include "support/install_root.hpp"
#include "support/quillgate.hpp"
#include "support/service_root.hpp"

#include "credentials/verifier.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

TEST(ServeRealFtpAsSuperuser, PasswordLoginWritesAsTheFtpAccountInsideTheRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs the superuser";
    struct passwd* account = qgtest::unprivileged_account();
    ASSERT_NE(account, nullptr);
    uid_t uid = account->pw_uid;
    gid_t gid = account->pw_gid;

    qgtest::ServiceRoot root;
    root.install("vsftpd");
    root.configure(std::string("ftp_user=") + account->pw_name);
    ASSERT_EQ(::chown(root.path("ftp").c_str(), uid, gid), 0);
    const std::string password = "correct-horse-battery";
    qg::Settings settings{};
    std::snprintf(settings.state_dir, sizeof settings.state_dir, "%s", root.path("state").c_str());
    ASSERT_EQ(qg::set_password(settings, "ftp", password.c_str()), 0);
    root.write("book.epub", "a new book", 0644);

    qgtest::Child child({root.path("bin/quillgate"), "--root", root.path(), "serve", "ftp"});
    ASSERT_TRUE(qgtest::eventually([&] { return child.out().find("listening") != std::string::npos || child.exited(); }));
    ASSERT_FALSE(child.exited()) << child.err();

    std::string url = "ftp://127.0.0.1:" + std::to_string(root.ftp_port) + "/";
    std::string user = std::string(account->pw_name) + ":" + password;
    auto up = qgtest::run({"curl", "-sS", "--max-time", "20", "-u", user, "-T", root.path("book.epub"), url + "book.epub"});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(root.read("ftp/book.epub"), "a new book");
    struct stat st;
    ASSERT_EQ(::lstat(root.path("ftp/book.epub").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    // Chrooted into the FTP root: the installation around it is out of reach.
    auto out = qgtest::run({"curl", "-sS", "--path-as-is", "--max-time", "20", "-u", user, url + "../state/ftp-password.hash"});
    EXPECT_NE(out.status, 0);
    EXPECT_EQ(out.out, "");

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(5s).status, 0);
    EXPECT_EQ(qgtest::processes_mentioning(root.path("bin/vsftpd")), std::vector<pid_t>{});
}

}  // namespace
