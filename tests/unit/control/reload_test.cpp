// Re-reading the settings file while services may be running.
#include "control/server.hpp"
#include "foundation/report.hpp"
#include "support/install_root.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The two texts differ in every setting, so the value found after a reload tells which file it
// came from.
const std::string kOriginal =
    "ssh_port=3001\nftp_port=3002\npasv_min=3010\npasv_max=3012\nauth=password\nftp_auth=password\n"
    "bind_address=127.0.0.1\nftp_root=/srv/a\nstate_dir=/state/a\nftp_user=current\n";
const std::string kEdited =
    "ssh_port=4001\nftp_port=4002\npasv_min=4010\npasv_max=4012\nauth=both\nftp_auth=anonymous\n"
    "bind_address=127.0.0.2\nftp_root=/srv/b\nstate_dir=/state/b\nftp_user=nobody\n";

class ReloadSettings : public testing::Test {
protected:
    // The order matters: the original is loaded first, and the edited text is then written but not
    // loaded. Each test thus starts with old values in memory and new ones on disk.
    void SetUp() override
    {
        qgtest::write_file(dir.path("quillgate.conf"), kOriginal);
        ASSERT_EQ(qg::load_settings(settings, dir.path().c_str()), 0);
        // The session directory is no setting in the file, so it is put in by hand to see whether
        // a reload preserves it.
        std::strcpy(settings.runtime_dir, "/tmp/quillgate-1/session.abcdef");
        qgtest::write_file(dir.path("quillgate.conf"), kEdited);
    }

    int reload(qg::Session session)
    {
        testing::internal::CaptureStderr();
        int result = qg::reload_settings(settings, session);
        err = testing::internal::GetCapturedStderr();
        return result;
    }

    qgtest::TempDir dir;
    qg::Settings settings;
    std::string err;
};

TEST_F(ReloadSettings, NothingRunningTakesEverythingButTheSessionDirectory)
{
    // The first two session values are the SSH and FTP pids; with both 0 nothing holds on to an
    // old value.
    ASSERT_EQ(reload({0, 0, 0, 3}), 0);
    EXPECT_EQ(settings.ssh_port, 4001u);
    EXPECT_EQ(settings.ftp_port, 4002u);
    EXPECT_EQ(settings.pasv_min, 4010u);
    EXPECT_EQ(settings.auth, qg::SshAuth::both);
    EXPECT_STREQ(settings.bind_address, "127.0.0.2");
    EXPECT_STREQ(settings.state_dir, "/state/b");
    EXPECT_STREQ(settings.ftp_user, "nobody");
    EXPECT_STREQ(settings.runtime_dir, "/tmp/quillgate-1/session.abcdef");
}

TEST_F(ReloadSettings, RunningSshKeepsItsPortMethodAddressAndStateDirectory)
{
    ASSERT_EQ(reload({10, 0, 0, 3}), 0);
    EXPECT_EQ(settings.ssh_port, 3001u);
    EXPECT_EQ(settings.auth, qg::SshAuth::password);
    // The bind address and the state directory serve both services, so either one running pins
    // them. The FTP values below are free to change, because FTP is stopped.
    EXPECT_STREQ(settings.bind_address, "127.0.0.1");
    EXPECT_STREQ(settings.state_dir, "/state/a");
    EXPECT_EQ(settings.ftp_port, 4002u);
    EXPECT_EQ(settings.pasv_max, 4012u);
    EXPECT_EQ(settings.ftp_auth, qg::FtpAuth::anonymous);
    EXPECT_STREQ(settings.ftp_root, "/srv/b");
    EXPECT_STREQ(settings.ftp_user, "nobody");
}

TEST_F(ReloadSettings, RunningFtpKeepsEveryFtpValue)
{
    ASSERT_EQ(reload({0, 10, 0, 3}), 0);
    EXPECT_EQ(settings.ssh_port, 4001u);
    EXPECT_EQ(settings.auth, qg::SshAuth::both);
    EXPECT_STREQ(settings.bind_address, "127.0.0.1");
    EXPECT_STREQ(settings.state_dir, "/state/a");
    EXPECT_EQ(settings.ftp_port, 3002u);
    EXPECT_EQ(settings.pasv_min, 3010u);
    EXPECT_EQ(settings.pasv_max, 3012u);
    EXPECT_EQ(settings.ftp_auth, qg::FtpAuth::password);
    EXPECT_STREQ(settings.ftp_root, "/srv/a");
    // "current" is a keyword that need not be stored literally, so the check is just that the
    // edited name was not taken over.
    EXPECT_STRNE(settings.ftp_user, "nobody");
}

TEST_F(ReloadSettings, KeptValuesAreValidatedWithTheNewOnes)
{
    // The new SSH port falls inside the passive range FTP keeps running with.
    qgtest::write_file(dir.path("quillgate.conf"), "ssh_port=3011\nftp_port=3002\npasv_min=3010\npasv_max=3012\n");
    // A copy of the entire record, since a refused reload must not leave a mix of old and new
    // values behind.
    qg::Settings before = settings;
    EXPECT_EQ(reload({0, 10, 0, 3}), -1);
    EXPECT_EQ(err, "quillgate: service and passive ports must not overlap\n");
    EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0);
}

TEST_F(ReloadSettings, UnreadableFileKeepsTheRecord)
{
    // Repeating a setting is an error even when both lines give the same value, and the message
    // names the second of them.
    qgtest::write_file(dir.path("quillgate.conf"), "ssh_port=3001\nssh_port=3001\n");
    qg::Settings before = settings;
    EXPECT_EQ(reload({0, 0, 0, 3}), -1);
    EXPECT_STREQ(qg::last_error, "invalid or duplicate config setting on line 2");
    EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0);
}

}  // namespace
