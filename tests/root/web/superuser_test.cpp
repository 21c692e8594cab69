// The browser server started by the superuser, as the web service starts
// it there: it binds its sockets and then serves as the FTP account, on the
// reader's FAT storage, where no spelling reaches the installation and a
// full disk leaves no half file behind.
#include "support/fat_mount.hpp"
#include "support/install_root.hpp"
#include "support/quillgate.hpp"
#include "support/temp_dir.hpp"
#include "support/web_server.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qgtest::HttpReply;
using qgtest::WebOptions;
using qgtest::WebServer;
using qgtest::http_as;
using qgtest::read_file;
using qgtest::write_file;

namespace {

// Starts the web server from a superuser process and checks, through HTTP replies, /proc and the
// files on disk, that it works with only the account's rights. WebSuperuser finds that account, or
// skips the test without root, and offers an upload helper. WebOnFat builds on it with a mounted
// FAT folder as the served root and a server already running and logged in. Files are laid out
// before start(), and the cookie from log_in() goes with the later requests.
const std::string kNoSuch = "{\"error\":\"There is no such file or folder. Reload the list.\"}";
const std::string kNoFolder = "{\"error\":\"There is no such folder. Reload the list.\"}";

// Returns what follows the colon and the tab of a /proc status line: for "Uid" the text from
// offset 5 on, with the tabs between its numbers kept. A field the kernel does not list gives an
// empty string.
std::string status_field(pid_t pid, const std::string& field)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return line.substr(field.size() + 2);
    return "";
}

// lstat looks at a link itself, not at its target. A missing file gives the uid -1, which matches
// neither 0 nor the account, so a comparison then fails instead of passing by accident.
uid_t owner(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The test writes its files as the superuser, so without this the account could not create
// anything in the served folder. The iterator does not return top itself, hence the last call;
// lchown changes links, not what they point to.
void hand_over(const std::string& top, const struct passwd* account)
{
    for (const auto& entry : fs::recursive_directory_iterator(top))
        ::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid);
    ::lchown(top.c_str(), account->pw_uid, account->pw_gid);
}

class WebSuperuser : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs the superuser";
        account = qgtest::unprivileged_account();
        ASSERT_NE(account, nullptr);
    }

    // Sends one chunk of an upload: size is that of the whole file, offset is where this chunk
    // begins. The id is fixed, so successive calls continue the same upload, and f00d also turns
    // up in the name of its part file. The path goes into the query as it is and must need no
    // escaping.
    HttpReply put(WebServer& server, const std::string& cookie, const std::string& path, std::size_t size,
                  std::size_t offset, const std::string& chunk_file)
    {
        return http_as(server, cookie, "PUT",
                       "/api/upload?path=" + path + "&size=" + std::to_string(size) + "&offset=" +
                           std::to_string(offset) + "&id=f00d",
                       {"--data-binary", "@" + chunk_file});
    }

    struct passwd* account = nullptr;
};

TEST_F(WebSuperuser, ServesAsTheAccountOnceItsSocketsAreBound)
{
    WebOptions options;
    options.user = account->pw_name;
    WebServer server(options);
    write_file(server.root("book.txt"), "a book\n", 0644);
    hand_over(server.root(), account);
    ASSERT_TRUE(server.start()) << server.log();
    std::string ids = std::to_string(account->pw_uid);
    // The four numbers are the real, effective, saved and file system uid. If only the effective
    // one had changed, the process could switch back to 0.
    EXPECT_EQ(status_field(server.pid(), "Uid"), ids + "\t" + ids + "\t" + ids + "\t" + ids);
    std::string gid = std::to_string(account->pw_gid);
    // The kernel writes a blank after each group, so a single group 1000 reads "1000 " here. A
    // supplementary group kept from the superuser would show up as a further number.
    EXPECT_EQ(status_field(server.pid(), "Groups"), gid + " ");
    // The owner's socket was bound before: the superuser's, for it alone.
    EXPECT_EQ(owner(server.session("web-access.sock")), 0u);
    EXPECT_EQ(qgtest::mode_of(server.session("web-access.sock")), 0600u);

    std::string cookie = server.log_in();
    write_file(server.session("chunk"), "uploaded\n");
    // "uploaded" and its newline are 9 bytes, so one chunk at offset 0 fills the declared size and
    // the upload is done at once.
    EXPECT_EQ(put(server, cookie, "/shelf.txt", 9, 0, server.session("chunk")).body, "{\"received\":9,\"done\":true}");
    EXPECT_EQ(read_file(server.root("shelf.txt")), "uploaded\n");
    EXPECT_EQ(owner(server.root("shelf.txt")), account->pw_uid);
    EXPECT_EQ(qgtest::mode_of(server.root("shelf.txt")), 0644u);
    EXPECT_EQ(server.stop(), 0);
}

// The folder is opened before the rights go, as the FTP service's chroot
// is: the account need not reach it by its path, only what lies inside.
TEST_F(WebSuperuser, ServesAFolderThatOnlyTheSuperuserCanReachByItsPath)
{
    qgtest::TempDir closed;
    // The parent keeps its superuser owner and mode 0700, so the account cannot pass through it;
    // only the files folder below is handed over.
    ASSERT_EQ(::chmod(closed.path().c_str(), 0700), 0);
    fs::create_directories(closed.path() + "/files");
    write_file(closed.path() + "/files/book.txt", "a book\n", 0644);
    hand_over(closed.path() + "/files", account);
    WebOptions options;
    options.user = account->pw_name;
    options.root_dir = closed.path() + "/files";
    WebServer server(options);
    ASSERT_TRUE(server.start()) << server.log();
    std::string cookie = server.log_in();
    HttpReply listed = http_as(server, cookie, "GET", "/api/list?path=/");
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find("\"name\":\"book.txt\""), std::string::npos) << listed.body;
    EXPECT_EQ(server.stop(), 0);
}

// An empty name and root must both stop the start, each with its own message: the first asks for
// --user, the second repeats the name that was given.
TEST_F(WebSuperuser, RefusesToServeAsTheSuperuser)
{
    for (const char* user : {"", "root"}) {
        WebOptions options;
        options.user = user;
        WebServer server(options);
        EXPECT_FALSE(server.start()) << user;
        std::string expected = *user ? "quillgate: refusing to serve browsers as the superuser: --user root\n"
                                     : "quillgate: refusing to serve browsers as the superuser: give --user\n";
        EXPECT_NE(server.log().find(expected), std::string::npos) << server.log();
    }
}

// The members' order matters: they are destroyed from the last to the first, so the server goes
// before the mount that holds its root.
class WebOnFat : public WebSuperuser {
protected:
    void SetUp() override
    {
        WebSuperuser::SetUp();
        // A skip in the base SetUp only returns from that function. Going on here would use an
        // account that is still null.
        if (IsSkipped())
            return;
        fat = std::make_unique<qgtest::FatMount>(account->pw_uid, account->pw_gid);
        ASSERT_TRUE(fat->ready()) << fat->why_not();
        WebOptions options;
        options.user = account->pw_name;
        options.root_dir = fat->path();
        server = std::make_unique<WebServer>(options);
        // Two installation folders that must stay hidden, and a library beside them that must stay
        // visible. No hand_over is needed, since the mount gives its files to the account.
        write_file(server->root("system/share/quillgate/state/host_ed25519"), "PRIVATE KEY");
        write_file(server->root("system/share/quillgate-ota-old/bin/quillgate"), "old program");
        write_file(server->root("system/share/library/book.txt"), "free to read");
        ASSERT_TRUE(server->start()) << server->log();
        cookie = server->log_in();
    }

    std::unique_ptr<qgtest::FatMount> fat;
    std::unique_ptr<WebServer> server;
    std::string cookie;
};

TEST_F(WebOnFat, NoSpellingReachesTheInstallation)
{
    struct Attack {
        const char* method;
        const char* target;
        int status;
        const std::string* body;
    };
    // Requests for something that should exist expect kNoSuch; uploads and mkdir, which name
    // something to create, expect kNoFolder. Both are 404, so a reply does not reveal that the
    // folder is there. QUILLG~1 has the form of the short alias FAT can keep for a name over eight
    // characters, such as the nine of quillgate.
    const Attack attacks[] = {
        {"GET", "/api/file?path=/SYSTEM/SHARE/QUILLGATE/state/host_ed25519", 404, &kNoSuch},
        {"GET", "/api/file?path=/System/Share/QuillGate/STATE/HOST_ED25519", 404, &kNoSuch},
        {"GET", "/api/file?path=/system/share/QUILLG~1/state/host_ed25519", 404, &kNoSuch},
        {"GET", "/api/file?path=/system/share/Quillgate-OTA-OLD/bin/quillgate", 404, &kNoSuch},
        {"GET", "/api/list?path=/system/share/QUILLGATE", 404, &kNoSuch},
        {"GET", "/api/upload?path=/system/share/QUILLGATE/bin/quillgate&size=1&id=ab", 404, &kNoFolder},
        {"PUT", "/api/upload?path=/SYSTEM/SHARE/QUILLGATE-OTA-NEW/package.zip&size=1&offset=0&id=ab", 404, &kNoFolder},
        {"PUT", "/api/upload?path=/system/share/Quillgate/bin/quillgate&size=1&offset=0&id=ab", 404, &kNoFolder},
        {"POST", "/api/mkdir?path=/system/share/QUILLGATE-OTA-NEW", 404, &kNoFolder},
        {"POST", "/api/delete?path=/SYSTEM/SHARE/QUILLGATE/state/host_ed25519", 404, &kNoSuch},
        {"POST", "/api/delete?path=/system/share/quillgate-ota-OLD", 404, &kNoSuch},
    };
    for (const Attack& a : attacks) {
        // The body is one byte for GET and POST too. It fits the size=1 of the PUT rows, so an
        // upload that got through would be complete and show up in the checks below.
        HttpReply reply = http_as(*server, cookie, a.method, a.target, {"--data-binary", "x"});
        EXPECT_EQ(reply.status, a.status) << a.target;
        EXPECT_EQ(reply.body, *a.body) << a.target;
    }
    for (const char* dir : {"/SYSTEM/SHARE", "/system/share", "/System/Share/"}) {
        HttpReply reply = http_as(*server, cookie, "GET", std::string("/api/list?path=") + dir);
        // The modification time is not known beforehand, so the expected text borrows everything
        // after the reply's last colon. All before it is compared exactly, and a second entry
        // beside library would break the match.
        EXPECT_EQ(reply.body.substr(reply.body.find("\"entries\"")),
                  "\"entries\":[{\"name\":\"library\",\"dir\":true,\"size\":0,\"mtime\":" +
                      reply.body.substr(reply.body.rfind(':') + 1))
            << dir;
    }
    // Looks at the storage directly, past the server: the deletes must have removed nothing, and
    // neither the PUT nor the mkdir may have created quillgate-ota-new.
    EXPECT_EQ(read_file(server->root("system/share/quillgate/state/host_ed25519")), "PRIVATE KEY");
    EXPECT_EQ(read_file(server->root("system/share/quillgate-ota-old/bin/quillgate")), "old program");
    EXPECT_FALSE(fs::exists(server->root("system/share/quillgate-ota-new")));
}

TEST_F(WebOnFat, FullStorageLeavesNoPartialFile)
{
    // More than the 64 MiB file system holds, in the page's chunks.
    const std::size_t chunk = 4u << 20, size = 80u << 20;
    // The same 4 MiB file serves for each offset. 80 MiB make 20 such chunks, of which the file
    // system can take 16 at the very most.
    write_file(server->session("chunk"), std::string(chunk, 'b'));
    HttpReply reply;
    std::size_t offset = 0;
    for (; offset < size; offset += chunk) {
        reply = put(*server, cookie, "/big.epub", size, offset, server->session("chunk"));
        if (reply.status != 200)
            break;
    }
    // The break skips the increment, so offset is still that of the refused chunk. Had all 20 been
    // accepted, it would equal size.
    EXPECT_LT(offset, size);
    EXPECT_EQ(reply.status, 507);
    EXPECT_EQ(reply.body, "{\"error\":\"The reader's storage is full. Delete some books and try again.\"}");
    EXPECT_FALSE(fs::exists(server->root("big.epub")));
    EXPECT_FALSE(fs::exists(server->root(".qg-f00d.part")));
    // The room is back: a small book goes in.
    write_file(server->session("small"), "a small book");
    // A new id makes this an upload of its own rather than a continuation of f00d; "a small book"
    // is 12 bytes, the declared size.
    EXPECT_EQ(http_as(*server, cookie, "PUT", "/api/upload?path=/small.epub&size=12&offset=0&id=5a",
                      {"--data-binary", "@" + server->session("small")})
                  .body,
              "{\"received\":12,\"done\":true}");
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
