// Our FTP server with the clients people use: curl, lftp and Python's
// ftplib, in both login modes, as the unprivileged account.
#include "support/ftp_server.hpp"
#include "support/install_root.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using qgtest::FtpOptions;
using qgtest::FtpServer;
using qgtest::kFtpPassword;
using qgtest::read_file;
using qgtest::run;
using qgtest::write_file;

namespace {

// Starts a new FtpServer for each test, lets a real client program move files between the server
// root and a scratch folder, then checks the result on disk. Each test runs twice: the bool
// parameter is true for anonymous login and false for a password. The curl and lftp_login helpers
// add the login that fits the mode, so the test bodies stay the same for both. SetUp must have
// started the server before a test asks for its port or URL.
mode_t mode_of(const std::string& path)
{
    struct stat st;
    // A path that cannot be read gives mode 0, which fails the comparisons with 0644 and 0755.
    // Because of lstat a symbolic link would report its own mode.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    // Byte i is the low byte of i * 7919 / 8, so the data starts 0, 221, 187. It runs through all
    // 256 values, among them CR, LF and NUL, and repeats after 2048 bytes. A text conversion or a
    // resume at a slightly wrong offset therefore changes the content.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
}

class Clients : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        FtpOptions options;
        options.anonymous = GetParam();
        server = std::make_unique<FtpServer>(options);
        // The password is stored before the server starts, and only in the mode that asks for one.
        if (!options.anonymous)
            server->set_password(kFtpPassword);
        // A fatal failure in SetUp keeps the test body from running against a server that is not
        // there.
        ASSERT_TRUE(server->start()) << server->log();
        scratch = server->base() + "/client";
        fs::create_directories(scratch);
    }

    std::vector<std::string> curl(std::vector<std::string> words) const
    {
        // -sS hides the progress meter but keeps error messages for the failure output, and
        // --max-time ends a transfer that hangs after 30 seconds.
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30"};
        if (!GetParam())
            argv.insert(argv.end(), {"-u", server->options().ftp_user + ":" + kFtpPassword});
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }

    std::string lftp_login() const
    {
        // lftp takes user and password as one word split at the comma; "anonymous," leaves the
        // password empty. The text ends in "; " so that a caller can append its mirror command
        // directly.
        std::string user = GetParam() ? "anonymous," : server->options().ftp_user + "," + kFtpPassword;
        return "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; open -u " + user + " -p " +
               std::to_string(server->port()) + " 127.0.0.1; ";
    }

    std::unique_ptr<FtpServer> server;
    std::string scratch;
};

TEST_P(Clients, CurlListsDownloadsUploadsResumesAndManagesFiles)
{
    // 3 << 20 is 3145728, the size that the listing pattern below expects.
    std::string book = pattern(3 << 20);
    write_file(server->root("book.epub"), book, 0644);
    fs::create_directories(server->root("shelf"));

    auto listing = run(curl({server->url()}));
    ASSERT_EQ(listing.status, 0) << listing.err;
    // The layout of ls -l that clients parse (curl turns CR LF into LF).
    std::regex file_line(R"(-rw-r--r-- +1 +\d+ +\d+ +3145728 [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d book\.epub\r?)");
    // Link count, owner, group and size of a folder depend on the machine, so any digits will do.
    std::regex dir_line(R"(drwxr-xr-x +\d+ +\d+ +\d+ +\d+ [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d shelf\r?)");
    std::istringstream lines(listing.out);
    int matched = 0;
    // Each line adds one for each pattern it fits. Other lines, such as the system folder that is
    // also in the root, add nothing, so the total is 2 when the book and the shelf are both there.
    for (std::string line; std::getline(lines, line);)
        matched += std::regex_match(line, file_line) + std::regex_match(line, dir_line);
    EXPECT_EQ(matched, 2) << listing.out;

    auto download = run(curl({"-o", scratch + "/book.epub", server->url("book.epub")}));
    ASSERT_EQ(download.status, 0) << download.err;
    EXPECT_EQ(read_file(scratch + "/book.epub"), book);

    // Resume a download cut off after one megabyte.
    write_file(scratch + "/partial.epub", book.substr(0, 1 << 20));
    // With "-C -" curl works out the offset itself: here from the 1048576 bytes already in the
    // local file, in the upload below from the size the server reports.
    auto resumed = run(curl({"-C", "-", "-o", scratch + "/partial.epub", server->url("book.epub")}));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(read_file(scratch + "/partial.epub"), book);

    // Upload, and resume an upload that stopped halfway.
    auto upload = run(curl({"-T", scratch + "/book.epub", server->url("shelf/new.epub")}));
    ASSERT_EQ(upload.status, 0) << upload.err;
    EXPECT_EQ(read_file(server->root("shelf/new.epub")), book);
    EXPECT_EQ(mode_of(server->root("shelf/new.epub")), 0644u);  // umask 022
    // 1500000 of 3145728 bytes are in place, so the resumed upload has to append the other 1645728
    // without touching the first part.
    write_file(server->root("shelf/half.epub"), book.substr(0, 1500000), 0644);
    auto resumed_up = run(curl({"-C", "-", "-T", scratch + "/book.epub", server->url("shelf/half.epub")}));
    ASSERT_EQ(resumed_up.status, 0) << resumed_up.err;
    EXPECT_EQ(read_file(server->root("shelf/half.epub")), book);

    // curl sends the -Q commands in order before it fetches the listing. MKD has to come first,
    // since RNTO moves the file into the new folder.
    auto manage = run(curl({"-Q", "MKD shelf/novels", "-Q", "RNFR shelf/new.epub", "-Q", "RNTO shelf/novels/renamed.epub",
                            "-Q", "DELE shelf/half.epub", server->url()}));
    ASSERT_EQ(manage.status, 0) << manage.err;
    EXPECT_EQ(mode_of(server->root("shelf/novels")), 0755u);
    EXPECT_EQ(read_file(server->root("shelf/novels/renamed.epub")), book);
    EXPECT_FALSE(fs::exists(server->root("shelf/new.epub")));
    EXPECT_FALSE(fs::exists(server->root("shelf/half.epub")));

    // RMD needs an empty folder, so the file in it is deleted first.
    auto remove_dir = run(curl({"-Q", "DELE shelf/novels/renamed.epub", "-Q", "RMD shelf/novels", server->url()}));
    ASSERT_EQ(remove_dir.status, 0) << remove_dir.err;
    EXPECT_FALSE(fs::exists(server->root("shelf/novels")));
}

TEST_P(Clients, LftpMirrorsATreeBothWays)
{
    // UTF-8 names, nested folders, an empty file and an empty folder.
    write_file(server->root("library/Ästhetik/Кафка — Процесс.epub"), pattern(200000), 0644);
    write_file(server->root("library/Ästhetik/empty.txt"), "", 0644);
    write_file(server->root("library/notes/a b.txt"), "spaces in names\n", 0644);
    fs::create_directories(server->root("library/void"));

    auto down = run({"lftp", "-c", lftp_login() + "mirror library " + scratch + "/library"});
    ASSERT_EQ(down.status, 0) << down.err;
    for (const char* name : {"Ästhetik/Кафка — Процесс.epub", "Ästhetik/empty.txt", "notes/a b.txt"})
        EXPECT_EQ(read_file(scratch + "/library/" + name), read_file(server->root("library/") + name)) << name;
    // No file comparison can show the empty folder, so it gets its own check.
    EXPECT_TRUE(fs::is_directory(scratch + "/library/void"));

    // -R sends the local copy back under a new name. The comparison is with the first tree, so a
    // name or byte damaged on either trip shows up.
    auto up = run({"lftp", "-c", lftp_login() + "mirror -R " + scratch + "/library uploaded"});
    ASSERT_EQ(up.status, 0) << up.err;
    for (const char* name : {"Ästhetik/Кафка — Процесс.epub", "Ästhetik/empty.txt", "notes/a b.txt"})
        EXPECT_EQ(read_file(server->root("uploaded/") + name), read_file(server->root("library/") + name)) << name;
    EXPECT_TRUE(fs::is_directory(server->root("uploaded/void")));
}

TEST_P(Clients, PythonFtplibSeesMachineListingsAndBothTransferTypes)
{
    write_file(server->root("text.txt"), "one\ntwo\n", 0644);
    // The explicit length 4 keeps the NUL inside the string. "end" is a separate literal because
    // \xffend would be read as a longer hex escape. The file has 7 bytes.
    write_file(server->root("bin.dat"), std::string("\r\n\0\xff", 4) + "end", 0644);
    fs::create_directories(server->root("dir"));
    // Takes port, user and password as arguments and prints each result for one comparison at the
    // end. The lines methods transfer in ASCII and the binary methods as they are. rest=2 skips
    // the CR LF at the start of bin.dat. MFMT comes before MDTM, which must then give back the
    // time just set. ftplib raises an exception for error replies, so the loop prints those from
    // the handler.
    const char* script = R"PY(
import ftplib, io, sys
f = ftplib.FTP()
f.connect('127.0.0.1', int(sys.argv[1]), timeout=20)
f.login(sys.argv[2], sys.argv[3])
for name, facts in sorted(f.mlsd()):
    print('MLSD', name, facts['type'], facts.get('size', '-'), len(facts['modify']))
print('MLST', f.sendcmd('MLST text.txt').splitlines()[1].split(';')[0])
lines = []
f.retrlines('RETR text.txt', lines.append)
print('ASCII-DOWN', lines)
f.storlines('STOR up.txt', io.BytesIO(b'alpha\nbeta\n'))
data = io.BytesIO()
f.retrbinary('RETR bin.dat', data.write)
print('BINARY-DOWN', data.getvalue() == b'\r\n\x00\xffend')
f.storbinary('STOR up.dat', io.BytesIO(b'\r\n\x00x' * 1000))
data = io.BytesIO()
f.retrbinary('RETR bin.dat', data.write, rest=2)
print('REST', data.getvalue())
print('SIZE', f.size('bin.dat'))
print(f.sendcmd('MFMT 20200102030405 text.txt'))
print(f.sendcmd('MDTM text.txt'))
for command in ['PORT 127,0,0,1,4,1', 'EPRT |1|127.0.0.1|1025|', 'AUTH TLS', 'SITE CHMOD 777 up.dat', 'XYZZY', 'MODE B', 'TYPE X']:
    try:
        print(f.sendcmd(command))
    except ftplib.Error as e:
        print(e)
print(f.sendcmd('OPTS UTF8 ON'))
print(f.sendcmd('PWD'))
print(f.sendcmd('CWD dir'), f.sendcmd('PWD'), f.sendcmd('CDUP'))
print(f.quit())
)PY";
    std::string user = GetParam() ? "anonymous" : server->options().ftp_user;
    auto r = run({"python3", "-c", script, std::to_string(server->port()), user, GetParam() ? "" : kFtpPassword});
    ASSERT_EQ(r.status, 0) << r.err << server->log();
    // Password sessions of an ordinary user are not confined: they see the
    // real paths.
    std::string top = GetParam() ? "/" : server->root();
    // Sizes are those on disk: text.txt has 8 bytes with bare line feeds. 14 is the length of a
    // YYYYMMDDHHMMSS time. For a guest the prefix before "/dir" is empty, because top is "/" and
    // would give "//dir".
    EXPECT_EQ(r.out,
              "MLSD bin.dat file 7 14\n"
              "MLSD dir dir - 14\n"
              "MLSD system dir - 14\n"
              "MLSD text.txt file 8 14\n"
              "MLST  type=file\n"  // the fact line starts with a space
              "ASCII-DOWN ['one', 'two']\n"
              "BINARY-DOWN True\n"
              "REST b'\\x00\\xffend'\n"
              "SIZE 7\n"
              "213 Modify=20200102030405; text.txt\n"
              "213 20200102030405\n"
              "502 Active mode is not supported; use PASV or EPSV.\n"
              "502 Active mode is not supported; use PASV or EPSV.\n"
              "502 TLS is not supported.\n"
              "500 Unknown SITE command.\n"
              "500 Unknown command.\n"
              "504 Bad MODE command.\n"
              "504 Bad TYPE command.\n"
              "200 Always in UTF8 mode.\n"
              "257 \"" + top + "\" is the current directory\n"
              "250 Directory successfully changed. 257 \"" + (GetParam() ? "" : top) +
                  "/dir\" is the current directory 250 Directory successfully changed.\n"
              "221 Goodbye.\n");
    // ftplib sent these lines with CR LF, and the server has to store them with LF.
    EXPECT_EQ(read_file(server->root("up.txt")), "alpha\nbeta\n");
    std::string expected;
    // The same four bytes went up in binary mode, where CR LF and NUL must arrive unchanged.
    for (int i = 0; i < 1000; ++i)
        expected += std::string("\r\n\0x", 4);
    EXPECT_EQ(read_file(server->root("up.dat")), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, Clients, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             // Becomes the end of the test name, so a failure tells which login
                             // mode it happened in.
                             return info.param ? "Anonymous" : "Password";
                         });

}  // namespace
