// The FTP card against the real controller and vsftpd: anonymous and
// password logins, the address it shows, and a curl transfer through it.
#include "app_support.hpp"

#include "credentials/verifier.hpp"
#include "support/install_root.hpp"
#include "support/quillgate.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using apptest::ReaderApp;
using qg::ControlId;

const std::string kPassword = "correct horse battery";

TEST(FtpCard, ServesAnonymouslyAndWithAPasswordAtTheAddressShown)
{
    ReaderApp app(apptest::Network::connected);
    const std::string account = qgtest::current_account();
    qgtest::write_file(app.reader().storage("Books/notes.txt"), "notes on the reader\n");
    app.configure("ftp_auth=anonymous\nftp_root=/mnt/ext1/Books\n");

    auto anonymous = app.run(apptest::tap(ControlId::ftp_tab) + apptest::tap(ControlId::start) +
                             "wait-text 20000 RUNNING\n");
    EXPECT_EQ(anonymous.status, 0) << anonymous.err;
    auto frame = apptest::last_frame(app.display_list());
    EXPECT_TRUE(apptest::shows(frame, "FTP daemon"));
    EXPECT_TRUE(apptest::shows(frame, "ftp://anonymous@10.213.0.1:2121/"));
    EXPECT_TRUE(apptest::shows(frame, "Starting folder: /mnt/ext1/Books"));
    EXPECT_TRUE(apptest::shows(
        frame, "Login as anonymous; no password needed. Anyone on your network can access these files."));
    EXPECT_TRUE(apptest::shows(frame, "Access follows this user's file permissions; no folder jail."));
    EXPECT_FALSE(apptest::shows(frame, "Set password"));
    auto fetched = qgtest::run(app.in_network({"curl", "-sS", "--max-time", "20",
                                               "ftp://anonymous@10.213.0.1:2121/notes.txt"}));
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(fetched.out, "notes on the reader\n");

    qg::Settings settings{};
    std::strcpy(settings.state_dir, app.root().path("state").c_str());
    ASSERT_EQ(qg::set_password(settings, "ftp", kPassword.c_str()), 0);
    auto with_password = app.run(apptest::tap(ControlId::ftp_tab) + apptest::tap(ControlId::stop) +
                                 "wait-text 10000 Daemon stopped.\n" + apptest::tap(ControlId::ftp_password) +
                                 "wait-text 5000 Settings saved.\n" + apptest::tap(ControlId::start) +
                                 "wait-text 20000 RUNNING\n");
    EXPECT_EQ(with_password.status, 0) << with_password.err;
    frame = apptest::last_frame(app.display_list());
    const std::string url = "ftp://" + account + "@10.213.0.1:2121/";
    EXPECT_TRUE(apptest::shows(frame, url));
    EXPECT_TRUE(apptest::shows(frame, "Password: configured"));
    EXPECT_TRUE(apptest::shows(frame, "Login uses the account shown above. FTP transfers are unencrypted."));
    qgtest::TempDir upload;
    qgtest::write_file(upload.path("new.txt"), "copied over FTP\n");
    auto sent = qgtest::run(app.in_network({"curl", "-sS", "--max-time", "20", "-T", upload.path("new.txt"),
                                            "--user", account + ":" + kPassword, url}));
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(qgtest::read_file(app.reader().storage("Books/new.txt")), "copied over FTP\n");
}

}  // namespace
