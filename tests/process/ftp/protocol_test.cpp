// The FTP server at the protocol level: logins, limits, passive data
// connections, the anonymous jail, timeouts, shutdown and configuration
// errors.
#include "support/ftp_server.hpp"
#include "support/install_root.hpp"
#include "support/net.hpp"

#include "foundation/unique_fd.hpp"

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qgtest::FtpClient;
using qgtest::FtpOptions;
using qgtest::FtpServer;
using qgtest::kFtpPassword;
using qgtest::read_file;
using qgtest::write_file;

namespace {

// Talks to a running FtpServer through FtpClient, one command and one exact reply at a time, then
// looks at the disk, the log or the process list for effects a reply cannot show. Tests prepare
// files, password and options before start where the server needs them at once, and read the
// greeting before the first command so that replies stay matched to commands. For a transfer they
// open the data connection from the PASV reply, send the command, move the bytes and then read the
// closing reply. The FtpConfig tests run the program directly with broken configurations.
std::string code(const std::string& reply) { return reply.substr(0, 3); }

// The default options log guests in without a password; with anonymous off, the server checks the
// account in ftp_user against the stored password.
FtpOptions password_mode()
{
    FtpOptions options;
    options.anonymous = false;
    return options;
}

TEST(FtpLogin, OnlyTheListedAccountWithItsPasswordGetsIn)
{
    FtpServer server(password_mode());
    server.set_password(kFtpPassword);
    ASSERT_TRUE(server.start()) << server.log();
    std::string user = server.options().ftp_user;

    FtpClient good(server.port());
    EXPECT_EQ(good.reply(), "220 Quillgate FTP server ready.\r\n");
    EXPECT_EQ(good.command("USER " + user), "331 Please specify the password.\r\n");
    EXPECT_EQ(good.command("PASS " + kFtpPassword), "230 Login successful.\r\n");
    EXPECT_EQ(code(good.command("PWD")), "257");

    // A wrong password, a name outside the list and the anonymous names all
    // meet the same answers; the third failure ends the session.
    FtpClient bad(server.port());
    bad.reply();
    // One session makes all three attempts, since the count of failures belongs to the session.
    // The prompt after USER is the same for a real, a foreign and a guest name, so it does not
    // tell which of them exist.
    for (const std::string& name : {user, std::string("root"), std::string("anonymous")}) {
        EXPECT_EQ(bad.command("USER " + name), "331 Please specify the password.\r\n") << name;
        EXPECT_EQ(bad.command("PASS wrong-password-" + name), "530 Login incorrect.\r\n") << name;
    }
    EXPECT_TRUE(bad.closed_by_server());
    // The good session is still open and one address may hold two. The server must have finished
    // with the bad one, or the next client would be turned away before it could test anything.
    ASSERT_TRUE(server.wait_sessions(1));

    FtpClient early(server.port());
    early.reply();
    EXPECT_EQ(early.command("LIST"), "530 Please login with USER and PASS.\r\n");
    // PASS without a USER before it is an error in the order of commands, even when the password
    // is right.
    EXPECT_EQ(early.command("PASS " + kFtpPassword), "503 Login with USER first.\r\n");

    EXPECT_EQ(server.stop(), 0);
    std::string log = server.log();
    EXPECT_NE(log.find("OK LOGIN: Client \"127.0.0.1\", user \"" + user + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("FAIL LOGIN: Client \"127.0.0.1\", user \"root\""), std::string::npos) << log;
    // Neither the right password nor the wrong ones may end up in the log, though the account
    // names do.
    EXPECT_EQ(log.find(kFtpPassword), std::string::npos);
    EXPECT_EQ(log.find("wrong-password"), std::string::npos);
}

// The key derivation is what makes a wrong password slow; a name that does
// not exist must cost the same, or the time of a refusal tells the account.
// Each login attempt, whatever the name, reads the verifier.
TEST(FtpLogin, EveryNameCostsTheVerifierCheck)
{
    FtpServer server(password_mode());
    server.set_password(kFtpPassword);
    ASSERT_TRUE(server.start()) << server.log();
    // Non-blocking, so that a read with no event waiting fails at once and does not hang the test.
    qg::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    // IN_ACCESS reports reads of the file. The watch is set after the start, so reads made while
    // starting do not count for a login.
    ASSERT_GE(::inotify_add_watch(watch.get(), server.session("ftp-password.hash").c_str(), IN_ACCESS), 0);

    FtpClient client(server.port());
    client.reply();
    for (const std::string& name : {std::string("no-such-account"), std::string("root"), server.options().ftp_user}) {
        client.command("USER " + name);
        EXPECT_EQ(client.command("PASS wrong-password"), "530 Login incorrect.\r\n") << name;
        char events[4096];
        // The refusal has already arrived, so a read of the verifier during this attempt is in the
        // queue by now.
        EXPECT_GT(::read(watch.get(), events, sizeof events), 0) << name << " did not read the verifier";
        // Empties the queue; an event left over from this name would otherwise count for the next
        // one.
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
    }
}

TEST(FtpLogin, MissingVerifierRefusesEveryPassword)
{
    // set_password is not called, so there is no verifier to compare with. Even the right password
    // has to fail then, and the server still starts.
    FtpServer server(password_mode());
    ASSERT_TRUE(server.start()) << server.log();
    FtpClient client(server.port());
    client.reply();
    client.command("USER " + server.options().ftp_user);
    EXPECT_EQ(client.command("PASS " + kFtpPassword), "530 Login incorrect.\r\n");
}

TEST(FtpLogin, AnonymousNamesNeedNoPassword)
{
    FtpServer server;
    ASSERT_TRUE(server.start()) << server.log();
    // The names are compared with their case: "ftp" is a guest, while "FTP" is treated as an
    // account and asked for a password.
    for (const char* name : {"anonymous", "ftp", "FTP"}) {
        // The client of the previous round is closed at the end of the loop body, but its session
        // may take a moment to end. Waiting for zero sessions keeps it from counting against the
        // limit for this address.
        ASSERT_TRUE(server.wait_sessions(0));
        FtpClient client(server.port());
        client.reply();
        std::string expected = std::string(name) == "FTP" ? "331 Please specify the password.\r\n"
                                                          : "230 Login successful.\r\n";
        EXPECT_EQ(client.command(std::string("USER ") + name), expected) << name;
    }
    // The launching account is not in the anonymous user list.
    ASSERT_TRUE(server.wait_sessions(0));
    FtpClient local(server.port());
    local.reply();
    local.command("USER " + server.options().ftp_user);
    EXPECT_EQ(local.command("PASS anything"), "530 Login incorrect.\r\n");
}

// Loopback has a whole /8, so clients can come from several addresses
// while every socket stays on this machine.
TEST(FtpLimits, ThirdConnectionFromOneAddressAndFourthClientAreTurnedAway)
{
    // The default options allow two connections from one address and three clients in all.
    FtpServer server;
    ASSERT_TRUE(server.start()) << server.log();
    FtpClient first(server.port()), second(server.port());
    ASSERT_EQ(code(first.reply()), "220");
    ASSERT_EQ(code(second.reply()), "220");
    FtpClient third(server.port());
    EXPECT_EQ(third.reply(), "421 There are too many connections from your internet address.\r\n");
    EXPECT_TRUE(third.closed_by_server());

    // A second address gets past the limit of two and fills the third and last place.
    FtpClient other(server.port(), "127.0.0.2");
    ASSERT_EQ(code(other.reply()), "220");
    // Sessions still waiting to log in may make room for a newcomer;
    // logged-in ones never do.
    for (FtpClient* session : {&first, &second, &other})
        ASSERT_EQ(session->command("USER anonymous"), "230 Login successful.\r\n");
    FtpClient fourth(server.port(), "127.0.0.3");
    EXPECT_EQ(fourth.reply(), "421 There are too many connected users, please try later.\r\n");
    EXPECT_TRUE(fourth.closed_by_server());

    // A session that ends frees its place.
    EXPECT_EQ(first.command("QUIT"), "221 Goodbye.\r\n");
    EXPECT_TRUE(first.closed_by_server());
    // The place is free when the server has noticed the end of the session, which may be after the
    // client sees the close. Each failed try closes its connection when again goes out of scope,
    // so the tries do not fill the places themselves.
    EXPECT_TRUE(qgtest::eventually([&] {
        FtpClient again(server.port(), "127.0.0.3");
        return code(again.reply()) == "220";
    }));
}

TEST(FtpData, PassivePortsComeFromTheRangeAndOnlyTheControlPeerMayConnect)
{
    FtpServer server;
    write_file(server.root("book.txt"), "chapter one\n", 0644);
    ASSERT_TRUE(server.start()) << server.log();
    FtpClient client(server.port());
    client.reply();
    client.command("USER anonymous");

    std::string epsv = client.command("EPSV");
    unsigned port = 0;
    // The reply names a port and no address, so %u is all there is to read; a result of 1 means
    // that the port was found.
    ASSERT_EQ(std::sscanf(epsv.c_str(), "229 Entering Extended Passive Mode (|||%u|)", &port), 1) << epsv;
    EXPECT_GE(port, server.pasv_min());
    EXPECT_LE(port, server.pasv_max());

    std::string pasv = client.command("PASV");
    ASSERT_EQ(code(pasv), "227") << pasv;
    // The stranger connects first and so is first in line for the server. Its connect succeeds;
    // the refusal shows later as an end of file without a byte. The transfer must pass over it and
    // use the second connection, which comes from the address of the control connection.
    int intruder = client.open_data(pasv, "127.0.0.2");
    ASSERT_GE(intruder, 0);
    int data = client.open_data(pasv);
    ASSERT_GE(data, 0);
    EXPECT_EQ(client.command("RETR book.txt"),
              "150 Opening BINARY mode data connection for book.txt (12 bytes).\r\n");
    EXPECT_EQ(qgtest::read_all(data), "chapter one\n");
    EXPECT_EQ(client.reply(), "226 Transfer complete.\r\n");
    EXPECT_EQ(qgtest::read_all(intruder), "");  // closed without a byte

    // One passive setup serves one transfer. RETR has used it up, so LIST needs a new one.
    EXPECT_EQ(client.command("LIST"), "425 Use PASV or EPSV first.\r\n");
    EXPECT_EQ(client.command("PORT 127,0,0,1,200,10"), "502 Active mode is not supported; use PASV or EPSV.\r\n");
    EXPECT_EQ(client.command("EPRT |1|127.0.0.1|51210|"), "502 Active mode is not supported; use PASV or EPSV.\r\n");
    EXPECT_NE(server.log().find("refused a data connection from 127.0.0.2"), std::string::npos) << server.log();

    // After EPSV ALL only EPSV may set up data connections.
    EXPECT_EQ(client.command("EPSV ALL"), "200 EPSV ALL ok.\r\n");
    EXPECT_EQ(client.command("PASV"), "550 PASV not allowed after EPSV ALL.\r\n");
    // EPSV itself must still work, or no data connection would be possible in this session.
    EXPECT_EQ(code(client.command("EPSV")), "229");
}

// LIST lines in the layout of "ls -l" that client parsers expect: numeric
// owners, UTC dates with the year once older than half a year, special
// bits as ls shows them, link targets.
// RFC 959 answers a line it cannot take with an error and reads on; how the
// line was cut into TCP segments must not matter.
TEST(FtpControl, EachOverLongLineGetsOneErrorWhateverItsPieces)
{
    FtpServer server;
    ASSERT_TRUE(server.start()) << server.log();
    // The line is 5 + 9000 + 2 = 9007 bytes. It goes out in one piece, then as ten pieces of up to
    // 1000 bytes, then as three of 4097, 4097 and 813.
    const std::string line = "NOOP " + std::string(9000, 'x') + "\r\n";
    for (std::size_t piece : {line.size(), std::size_t{1000}, std::size_t{4097}}) {
        FtpClient client(server.port());
        client.reply();
        // The short sleep after each piece lets it arrive by itself; sent back to back, the pieces
        // could be joined on the way and the sizes would test nothing.
        for (std::size_t at = 0; at < line.size(); at += piece) {
            client.send_raw(line.substr(at, piece));
            ::usleep(20000);
        }
        EXPECT_EQ(client.reply(), "500 Command line too long.\r\n") << "pieces of " << piece;
        // A second error for the same line would be read here in place of the NOOP reply.
        EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n") << "pieces of " << piece;
    }
}

TEST(FtpData, ListLinesHaveTheLsLayout)
{
    FtpServer server;
    fs::create_directories(server.root("shelf/box"));
    write_file(server.root("shelf/old.epub"), "12345", 0644);
    // 04754 is set-user-ID with rwxr-xr--. The owner's x turns into s, giving -rwsr-xr--.
    ASSERT_EQ(::chmod(server.root("shelf/old.epub").c_str(), 04754), 0);
    // 03776 is set-group-ID and sticky with rwxrwxrw-. The group has x and shows s; the others
    // have none, so the sticky bit shows as a capital T: drwxrwsrwT.
    ASSERT_EQ(::chmod(server.root("shelf/box").c_str(), 03776), 0);
    ASSERT_EQ(::symlink("old.epub", server.root("shelf/link").c_str()), 0);
    const struct timespec old_times[2] = {{981173106, 0}, {981173106, 0}};  // 2001-02-03 04:05:06 UTC
    // Without AT_SYMLINK_NOFOLLOW the time would go to old.epub, and the link would keep today's
    // date in the listing.
    for (const char* name : {"shelf/old.epub", "shelf/box", "shelf/link"})
        ASSERT_EQ(::utimensat(AT_FDCWD, server.root(name).c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
    // An hour old is well inside half a year, so this file is listed with a time of day where the
    // others show the year.
    std::time_t recent = std::time(nullptr) - 3600;
    const struct timespec recent_times[2] = {{recent, 0}, {recent, 0}};
    write_file(server.root("shelf/new.txt"), "", 0600);
    ASSERT_EQ(::utimensat(AT_FDCWD, server.root("shelf/new.txt").c_str(), recent_times, 0), 0);
    ASSERT_TRUE(server.start()) << server.log();
    FtpClient client(server.port());
    client.reply();
    client.command("USER anonymous");
    int data = client.open_data(client.command("PASV"));
    EXPECT_EQ(code(client.command("LIST shelf")), "150");
    std::string listing = qgtest::read_all(data);
    EXPECT_EQ(client.reply(), "226 Directory send OK.\r\n");

    char ids[32];
    // Owner and group are numbers, padded on the right to eight characters and parted by a space.
    std::snprintf(ids, sizeof ids, "%-8u %-8u", static_cast<unsigned>(::getuid()), static_cast<unsigned>(::getgid()));
    struct tm t;
    ::gmtime_r(&recent, &t);
    char when[32];
    std::strftime(when, sizeof when, "%b %e %H:%M", &t);
    // The size of a folder depends on the file system, so it is read from the disk and not written
    // into the expected text.
    struct stat box;
    ASSERT_EQ(::stat(server.root("shelf/box").c_str(), &box), 0);
    std::string box_size = std::to_string(box.st_size);
    // Lines come sorted by name. Sizes are padded on the left to eight characters, so 4096 gets
    // four spaces. The size of the link is 8, the length of its target "old.epub".
    EXPECT_EQ(listing, "drwxrwsrwT    2 " + std::string(ids) + " " + std::string(8 - box_size.size(), ' ') +
                           box_size + " Feb  3  2001 box\r\n"
                           "lrwxrwxrwx    1 " + ids + "        8 Feb  3  2001 link -> old.epub\r\n"
                           "-rw-------    1 " + ids + "        0 " + when + " new.txt\r\n"
                           "-rwsr-xr--    1 " + ids + "        5 Feb  3  2001 old.epub\r\n");
}

TEST(FtpData, AborStopsADownloadAndRestResumesAnUpload)
{
    FtpServer server;
    // 32 MiB is meant to be more than the socket buffers hold, so the server cannot finish sending
    // while the client does not read.
    write_file(server.root("big.bin"), std::string(32 << 20, 'b'), 0644);
    write_file(server.root("part.txt"), "0123456789", 0644);
    ASSERT_TRUE(server.start()) << server.log();
    FtpClient client(server.port());
    client.reply();
    client.command("USER anonymous");

    // The client stops reading; the server is stuck in a full send and
    // must still hear ABOR.
    int data = client.open_data(client.command("PASV"));
    EXPECT_EQ(code(client.command("RETR big.bin")), "150");
    // ABOR during a transfer has two replies: 426 for the transfer that was cut off, then 226 for
    // ABOR itself. Both must be read, or every later reply would be matched to the wrong command.
    EXPECT_EQ(client.command("ABOR"), "426 Transfer aborted.\r\n");
    EXPECT_EQ(client.reply(), "226 ABOR successful.\r\n");
    ::close(data);
    EXPECT_EQ(client.command("ABOR"), "225 No transfer to ABOR.\r\n");

    // REST then STOR keeps the first bytes and replaces the rest.
    EXPECT_EQ(client.command("REST 4"), "350 Restart position accepted (4).\r\n");
    data = client.open_data(client.command("PASV"));
    EXPECT_EQ(client.command("STOR part.txt"), "150 Ok to send data.\r\n");
    ASSERT_EQ(::write(data, "abc", 3), 3);
    ::close(data);
    // Closing the data connection marks the end of the upload, so this reply cannot be read before
    // the close.
    EXPECT_EQ(client.reply(), "226 Transfer complete.\r\n");
    // The file is cut at the end of the new data: "0123" stays, "abc" follows and the old tail is
    // gone. Overwriting in place would have left "0123abc789".
    EXPECT_EQ(read_file(server.root("part.txt")), "0123abc");

    // REST then RETR sends the tail only.
    EXPECT_EQ(client.command("REST 5"), "350 Restart position accepted (5).\r\n");
    // The restart position has to survive the PASV that comes between REST and the transfer
    // command.
    data = client.open_data(client.command("PASV"));
    EXPECT_EQ(code(client.command("RETR part.txt")), "150");
    // The file now has 7 bytes, so a start at 5 leaves two.
    EXPECT_EQ(qgtest::read_all(data), "bc");
    EXPECT_EQ(client.reply(), "226 Transfer complete.\r\n");
}

// An anonymous guest must stay inside the FTP root and must never reach
// the server's own installation, whatever path it tries.
TEST(FtpJail, AnonymousSessionCannotLeaveTheRootOrTouchTheInstallation)
{
    FtpServer server;
    // Stands beside the FTP root with known content, to show at the end that no command changed
    // it.
    write_file(server.base() + "/outside.txt", "secret", 0644);
    write_file(server.root("system/share/quillgate/state/authorized_keys"), "ssh-ed25519 AAAA key\n", 0644);
    write_file(server.root("system/share/quillgate-ota-new/bin/quillgate"), "staged", 0755);
    write_file(server.root("system/share/library/book.txt"), "free to read", 0644);
    // Three links test different ways out: an absolute one to the folder that holds the root, a
    // relative one that climbs above it, and one inside the root that leads to the installation
    // under another name.
    fs::create_symlink(server.base(), server.root("link-out"));
    fs::create_symlink("../..", server.root("link-up"));
    fs::create_symlink("system/share/quillgate", server.root("tree-link"));
    ASSERT_TRUE(server.start()) << server.log();

    FtpClient client(server.port());
    client.reply();
    client.command("USER anonymous");
    struct Case {
        // Sent as it stands, in the session left by the case before it.
        std::string command;
        // Start of the expected answer; STAT goes on with more lines after the one given here.
        std::string reply;
    };
    // The order matters. Each RNTO completes the RNFR above it, and the last rename puts a file
    // named outside.txt into the root. The SIZE cases for that name must come before it, because
    // "..", like link-up, ends at the root and would then find the file. book.txt has 12 bytes,
    // hence "213 12", which shows that a neighbour of the installation stays readable.
    const Case cases[] = {
        {"CWD ..", "250 Directory successfully changed.\r\n"},
        {"PWD", "257 \"/\" is the current directory\r\n"},
        {"CWD /etc", "550 Failed to change directory.\r\n"},
        {"CWD link-up", "250 Directory successfully changed.\r\n"},
        {"PWD", "257 \"/\" is the current directory\r\n"},
        {"SIZE ../outside.txt", "550 Could not get file size.\r\n"},
        {"SIZE ../../../../../../outside.txt", "550 Could not get file size.\r\n"},
        {"SIZE " + server.base() + "/outside.txt", "550 Could not get file size.\r\n"},
        {"SIZE link-out/outside.txt", "550 Could not get file size.\r\n"},
        {"SIZE link-up/outside.txt", "550 Could not get file size.\r\n"},
        {"SIZE system/share/library/book.txt", "213 12\r\n"},
        {"SIZE system/share/quillgate/state/authorized_keys", "550 Could not get file size.\r\n"},
        {"SIZE tree-link/state/authorized_keys", "550 Could not get file size.\r\n"},
        {"MDTM system/share/quillgate-ota-new/bin/quillgate", "550 Could not get file modification time.\r\n"},
        {"CWD system/share/quillgate", "550 Failed to change directory.\r\n"},
        {"CWD system/share/quillgate/../quillgate-ota-new", "550 Failed to change directory.\r\n"},
        {"MKD system/share/quillgate-ota-planted", "550 Create directory operation failed.\r\n"},
        {"MKD system/share/quillgate", "550 Create directory operation failed.\r\n"},
        // On the reader's FAT storage these are the same folders.
        {"MKD system/share/QUILLGATE-OTA-PLANTED", "550 Create directory operation failed.\r\n"},
        {"MKD system/share/Quillgate", "550 Create directory operation failed.\r\n"},
        {"MKD system/share/QUILLG~1", "550 Create directory operation failed.\r\n"},
        {"DELE system/share/quillgate/bin/vsftpd", "550 Delete operation failed.\r\n"},
        {"RMD system/share/quillgate-ota-new", "550 Remove directory operation failed.\r\n"},
        {"RNFR system/share/quillgate", "550 RNFR command failed.\r\n"},
        // Moving a folder above the installation would free its path.
        {"RNFR system/share", "550 RNFR command failed.\r\n"},
        {"RNFR link-up/system", "550 RNFR command failed.\r\n"},
        {"RNFR system/share/library", "350 Ready for RNTO.\r\n"},
        {"RNTO system/share/quillgate-ota-next", "550 Rename failed.\r\n"},
        {"RNFR system/share/library/book.txt", "350 Ready for RNTO.\r\n"},
        {"RNTO ../../outside.txt", "250 Rename successful.\r\n"},  // lands in the root
        {"MFMT 20000101000000 system/share/quillgate/state/authorized_keys", "550 Could not set file modification time.\r\n"},
        {"STAT system/share", "213-Status follows:\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client.command(c.command).substr(0, c.reply.size()), c.reply) << c.command;
    // The rename to ../../outside.txt was accepted but stopped at the root, so the new file is
    // here.
    EXPECT_TRUE(fs::exists(server.root("outside.txt")));

    for (const char* target : {"system/share/quillgate/state/authorized_keys", "link-out/outside.txt",
                                      "system/share/quillgate-ota-new/x", "system/share/Quillgate-Ota-New.ready"}) {
        // A fresh passive setup for each command makes sure that the refusal is about the path and
        // not about a missing data connection.
        ASSERT_EQ(code(client.command("PASV")), "227");
        EXPECT_EQ(client.command(std::string("STOR ") + target), "553 Could not create file.\r\n") << target;
        ASSERT_EQ(code(client.command("PASV")), "227");
        EXPECT_EQ(client.command(std::string("RETR ") + target), "550 Failed to open file.\r\n") << target;
    }
    std::string pasv = client.command("PASV");
    int data = client.open_data(pasv);
    EXPECT_EQ(code(client.command("NLST -a system/share")), "150");
    // Even with -a the installation and the staged update are left out of the listing, so a guest
    // sees nothing but the library folder.
    EXPECT_EQ(qgtest::read_all(data), "library\r\n");
    EXPECT_EQ(client.reply(), "226 Directory send OK.\r\n");
    data = client.open_data(client.command("PASV"));
    EXPECT_EQ(code(client.command("NLST system/share/*")), "150");
    // A pattern is matched against the same reduced view, and the results keep the path as it was
    // typed.
    EXPECT_EQ(qgtest::read_all(data), "system/share/library\r\n");
    EXPECT_EQ(client.reply(), "226 Directory send OK.\r\n");

    // The file outside the root has the same name as the target of the rename above, and its
    // content shows that it was not replaced.
    EXPECT_EQ(read_file(server.base() + "/outside.txt"), "secret");
    EXPECT_EQ(read_file(server.root("system/share/quillgate/state/authorized_keys")), "ssh-ed25519 AAAA key\n");
    EXPECT_EQ(read_file(server.root("system/share/quillgate-ota-new/bin/quillgate")), "staged");
    EXPECT_FALSE(fs::exists(server.root("system/share/quillgate-ota-planted")));
    EXPECT_FALSE(fs::exists(server.root("system/share/quillgate-ota-new/x")));
}

TEST(FtpTimeouts, IdleSessionsAndStalledTransfersAreDropped)
{
    FtpOptions options;
    options.idle_seconds = 1;
    FtpServer server(options);
    ASSERT_TRUE(server.start()) << server.log();

    FtpClient idle(server.port());
    idle.reply();
    idle.command("USER anonymous");
    // Waits up to five seconds for a limit of one, which leaves room for a slow machine. No
    // command is sent; the server speaks first.
    EXPECT_EQ(idle.reply(5000), "421 Timeout.\r\n");
    EXPECT_TRUE(idle.closed_by_server());

    FtpClient stalled(server.port());
    stalled.reply();
    stalled.command("USER anonymous");
    int data = stalled.open_data(stalled.command("PASV"));
    ASSERT_GE(data, 0);
    // The data connection is open but carries no bytes, so the server waits for an upload that
    // never starts.
    EXPECT_EQ(stalled.command("STOR stalled.bin"), "150 Ok to send data.\r\n");
    EXPECT_EQ(stalled.reply(5000), "421 Data timeout. Reconnect. Sorry.\r\n");
    EXPECT_TRUE(stalled.closed_by_server());
    ::close(data);

    // A download whose client stops reading.
    write_file(server.root("big.bin"), std::string(32 << 20, 'x'), 0644);
    FtpClient reader(server.port());
    reader.reply();
    reader.command("USER anonymous");
    data = reader.open_data(reader.command("PASV"));
    // Nothing is read from data, so the buffers fill and sending stalls. The limit has to cover
    // this direction as well.
    EXPECT_EQ(code(reader.command("RETR big.bin")), "150");
    EXPECT_EQ(reader.reply(5000), "421 Data timeout. Reconnect. Sorry.\r\n");
    EXPECT_TRUE(reader.closed_by_server());
    ::close(data);
}

TEST(FtpShutdown, SigtermEndsTheServerWithEverySession)
{
    FtpServer server;
    write_file(server.root("big.bin"), std::string(32 << 20, 'x'), 0644);
    ASSERT_TRUE(server.start()) << server.log();
    FtpClient idle(server.port());
    idle.reply();
    idle.command("USER anonymous");
    // A download the client never reads: the session sits in a full send.
    FtpClient busy(server.port(), "127.0.0.2");
    busy.reply();
    busy.command("USER anonymous");
    int data = busy.open_data(busy.command("PASV"), "127.0.0.2");
    EXPECT_EQ(code(busy.command("RETR big.bin")), "150");
    // One process for the server and one for each of the two sessions. They are found by the path
    // of the configuration, which belongs to this server alone. The check also proves that the
    // sessions exist before the stop.
    ASSERT_EQ(qgtest::processes_mentioning(server.session("vsftpd.conf")).size(), 3u);

    EXPECT_EQ(server.stop(), 0);
    // No session process may outlive the server, not even the one held up in a send.
    EXPECT_EQ(qgtest::processes_mentioning(server.session("vsftpd.conf")), std::vector<pid_t>{});
    EXPECT_FALSE(qgtest::port_open(server.port()));
    EXPECT_TRUE(idle.closed_by_server());
    ::close(data);
}

struct BadConfig {
    std::string from;   // a line of the generated configuration...
    std::string to;     // ...replaced by this text
    // Follows the path of the configuration in the error text, so it starts with a colon and,
    // where there is one, the line number.
    std::string message;
};

class FtpConfig : public testing::TestWithParam<BadConfig> {};

TEST_P(FtpConfig, StopsAtStartWithAClearMessage)
{
    // The server is never started through the helper; it supplies the text, the paths and the
    // port.
    FtpServer server;
    std::string text = server.config_text();
    const BadConfig& bad = GetParam();
    std::size_t at = text.find(bad.from);
    // If the generated configuration no longer holds the line, the case would test an unchanged
    // file, so it stops here.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, bad.from.size(), bad.to);
    std::string path = server.session("vsftpd.conf");
    write_file(path, text);
    auto r = qgtest::run({server.program(), path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillgate: " + path + bad.message + "\n");
    EXPECT_EQ(r.out, "");
    // An error in the configuration has to end the program before it listens.
    EXPECT_FALSE(qgtest::port_open(server.port()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FtpConfig,
    testing::Values(BadConfig{"listen=YES\n", "listen=YES\nlisten_ipv6=YES\n", ":2: unknown option listen_ipv6"},
                    BadConfig{"write_enable=YES", "write_enable=maybe", ":7: write_enable expects YES or NO"},
                    BadConfig{"anon_umask=022", "anon_umask=089", ":13: anon_umask expects an octal mask from 0 to 777"},
                    BadConfig{"max_clients=3", "max_clients=3x", ":31: max_clients expects a number in range"},
                    BadConfig{"listen_address=127.0.0.1", "listen_address=localhost",
                              ":3: listen_address expects an IPv4 address"},
                    BadConfig{"anon_root=/", "anon_root=relative/", ":20: anon_root expects an absolute path"},
                    BadConfig{"check_shell=NO\n", "check_shell=NO\ncheck_shell=NO\n", ":27: check_shell is set twice"},
                    BadConfig{"session_support=NO\n", "session_support=NO\nbroken line\n", ":36: expected key=value"},
                    BadConfig{"port_enable=NO", "port_enable=YES",
                              ": port_enable=YES is not supported; only passive mode is offered"}),
    [](const testing::TestParamInfo<BadConfig>& info) { return "Case" + std::to_string(info.index); });

TEST(FtpConfigFile, MissingFileAndMissingArgument)
{
    FtpServer server;
    auto missing = qgtest::run({server.program(), server.session("nothing.conf")});
    EXPECT_EQ(missing.status, 1);
    // The message names the path and ends with the system's text for the error.
    EXPECT_EQ(missing.err, "quillgate: cannot read " + server.session("nothing.conf") + ": No such file or directory\n");
    auto bare = qgtest::run({server.program()});
    EXPECT_EQ(bare.status, 1);
    // Without an argument the program prints how to call it and also exits with 1, under the name
    // it was started with.
    EXPECT_EQ(bare.err, "usage: " + server.program() + " CONFIG\n");
}

}  // namespace
