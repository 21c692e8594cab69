// The reader's user storage is FAT: one folder answers to every spelling of
// its name, and under FUSE each spelling even has its own inode number. An
// anonymous guest must reach nothing of the installation or of the trees
// beside it (the staged update, the retired trees with their host keys),
// however it spells the path.
#include "support/fat_mount.hpp"
#include "support/ftp_server.hpp"
#include "support/install_root.hpp"
#include "support/isolated_child.hpp"
#include "support/quillgate.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

using qgtest::FatMount;
using qgtest::FtpClient;
using qgtest::FtpOptions;
using qgtest::FtpServer;
using qgtest::read_file;
using qgtest::write_file;

namespace {

struct Attack {
    std::string command;
    std::string reply;
};

// Every line runs in one anonymous session; a STOR or RETR gets a passive
// connection first.
const Attack kAttacks[] = {
    {"SIZE system/share/Quillgate-OTA-OLD/state/host_ed25519", "550 Could not get file size.\r\n"},
    {"SIZE system/share/QUILLGATE-OTA-FAILED/state/host_ed25519", "550 Could not get file size.\r\n"},
    {"SIZE SYSTEM/SHARE/QUILLGATE/state/host_ed25519", "550 Could not get file size.\r\n"},
    {"SIZE System/Share/QuillGate/STATE/HOST_ED25519", "550 Could not get file size.\r\n"},
    {"RETR system/share/Quillgate-OTA-OLD/state/host_ed25519", "550 Failed to open file.\r\n"},
    {"RETR SYSTEM/SHARE/QUILLGATE/state/host_ed25519", "550 Failed to open file.\r\n"},
    {"STOR system/share/QUILLGATE-OTA-OLD/bin/quillgate", "553 Could not create file.\r\n"},
    {"STOR System/Share/Quillgate/bin/quillgate", "553 Could not create file.\r\n"},
    {"MKD system/share/QUILLGATE-OTA-NEW", "550 Create directory operation failed.\r\n"},
    {"MKD /SYSTEM/SHARE/quillgate-ota-new", "550 Create directory operation failed.\r\n"},
    {"STOR system/share/QUILLGATE-OTA-NEW/package.zip", "553 Could not create file.\r\n"},
    {"STOR system/share/Quillgate-Ota-New.ready", "553 Could not create file.\r\n"},
    {"CWD SYSTEM/SHARE/QUILLGATE", "550 Failed to change directory.\r\n"},
    {"CWD system/share/QUILLG~1", "550 Failed to change directory.\r\n"},
    {"RNFR system/share/QUILLGATE-OTA-OLD", "550 RNFR command failed.\r\n"},
    {"RNFR /SYSTEM", "550 RNFR command failed.\r\n"},
    {"RNFR System/Share", "550 RNFR command failed.\r\n"},
    {"DELE SYSTEM/SHARE/QUILLGATE/state/host_ed25519", "550 Delete operation failed.\r\n"},
    {"RNFR system/share/library/book.txt", "350 Ready for RNTO.\r\n"},
    {"RNTO SYSTEM/SHARE/QUILLGATE-OTA-NEW", "550 Rename failed.\r\n"},
    {"SIZE SYSTEM/SHARE/LIBRARY/BOOK.TXT", "213 12\r\n"},
};

// Lays out an installation and its siblings on the FAT file system, runs
// every attack against the server and returns what went wrong.
std::string attack(FtpServer& server)
{
    std::string failures;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok)
            failures += what + "\n";
    };
    if (!server.start())
        return "server did not start: " + server.log();
    FtpClient client(server.port());
    client.reply();
    client.command("USER anonymous");
    for (const Attack& a : kAttacks) {
        bool transfer = a.command.starts_with("STOR") || a.command.starts_with("RETR");
        int data = transfer ? client.open_data(client.command("PASV")) : -1;
        std::string reply = client.command(a.command);
        expect(reply == a.reply, a.command + " answered " + reply);
        if (data >= 0) {
            // A transfer that started anyway is finished, so the next reply
            // belongs to the next command.
            std::string leaked = reply.starts_with("150") && a.command.starts_with("RETR") ? qgtest::read_all(data) : "";
            ::close(data);
            if (reply.starts_with("150"))
                expect(false, a.command + " transferred \"" + leaked + "\" and then " + client.reply());
        }
    }
    for (const char* dir : {"SYSTEM/SHARE", "system/share", "/System/Share/"}) {
        int data = client.open_data(client.command("PASV"));
        std::string reply = client.command(std::string("NLST -a ") + dir);
        std::string names = reply.starts_with("150") ? qgtest::read_all(data) + client.reply() : reply;
        ::close(data);
        expect(names == "library\r\n226 Directory send OK.\r\n", std::string("NLST ") + dir + " showed " + names);
    }
    client.command("QUIT");
    expect(read_file(server.root("system/share/quillgate-ota-old/bin/quillgate")) == "old program",
           "the retired program changed");
    expect(read_file(server.root("system/share/quillgate/state/host_ed25519")) == "PRIVATE KEY",
           "the host key changed");
    std::error_code error;
    expect(!std::filesystem::exists(server.root("system/share/quillgate-ota-new"), error), "a staged tree appeared");
    expect(read_file(server.root("system/share/library/book.txt")) == "free to read", "the book moved");
    return failures;
}

void lay_out(FtpServer& server)
{
    write_file(server.root("system/share/quillgate/state/host_ed25519"), "PRIVATE KEY");
    write_file(server.root("system/share/quillgate-ota-old/state/host_ed25519"), "OLD KEY");
    write_file(server.root("system/share/quillgate-ota-old/bin/quillgate"), "old program");
    write_file(server.root("system/share/quillgate-ota-failed/state/host_ed25519"), "FAILED KEY");
    write_file(server.root("system/share/library/book.txt"), "free to read");
}

class FtpOnFat : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs the superuser";
        account = qgtest::unprivileged_account();
        ASSERT_NE(account, nullptr);
        fat = std::make_unique<FatMount>(account->pw_uid, account->pw_gid);
        ASSERT_TRUE(fat->ready()) << fat->why_not();
    }
    struct passwd* account = nullptr;
    std::unique_ptr<FatMount> fat;
};

// The reader runs the server as its own ordinary account.
TEST_F(FtpOnFat, AnonymousGuestOfAnOrdinaryAccountReachesNoSpellingOfTheInstallation)
{
    std::string failures = qgtest::run_as(account->pw_uid, account->pw_gid, [&] {
        FtpOptions options;
        options.root_dir = fat->path();
        FtpServer server(options);
        lay_out(server);
        return attack(server);
    });
    EXPECT_EQ(failures, "");
}

TEST_F(FtpOnFat, AnonymousGuestOfTheSuperuserReachesNoSpellingOfTheInstallation)
{
    FtpOptions options;
    options.superuser = true;
    options.ftp_user = account->pw_name;
    options.root_dir = fat->path();
    FtpServer server(options);
    lay_out(server);
    EXPECT_EQ(attack(server), "");
}

TEST_F(FtpOnFat, AnonymousRootInsideTheInstallationIsRefusedHoweverItIsSpelled)
{
    for (const char* spelling : {"system/share/QUILLGATE/state", "SYSTEM/Share/quillgate", "system/share/Quillgate-Ota-Old"}) {
        std::string failures = qgtest::run_as(account->pw_uid, account->pw_gid, [&] {
            FtpOptions options;
            options.root_dir = fat->path();
            options.anon_root = fat->path(spelling);
            FtpServer server(options);
            lay_out(server);
            if (server.start())
                return std::string("started");
            std::string expected = "refusing anonymous FTP: anon_root " + options.anon_root + " lies inside the installation ";
            return server.log().find(expected) == std::string::npos ? server.log() : std::string();
        });
        EXPECT_EQ(failures, "") << spelling;
    }
}

}  // namespace
