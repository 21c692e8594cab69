// What a logged-in browser may ask: only its own page may change anything,
// and no spelling of a path leads out of the top or into the installation.
#include "support/install_root.hpp"
#include "support/web_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using qgtest::HttpReply;
using qgtest::WebServer;
using qgtest::http;
using qgtest::http_as;

namespace fs = std::filesystem;

namespace {

// Whole seconds since the epoch as text, the form in which a listing gives mtime, so it can be put
// straight into an expected body.
std::string mtime_of(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::to_string(st.st_mtime);
}

const std::string kForeign = "{\"error\":\"Refused: this request did not come from the reader's own page. Open the "
                             "page again from the reader's address.\"}";
// The answer for a path that leads nowhere; hidden places get these words too, so the reply does
// not betray that they exist.
const std::string kNoSuch = "{\"error\":\"There is no such file or folder. Reload the list.\"}";
// Given instead of kNoSuch when the parent of a new folder or upload is what cannot be found.
const std::string kNoFolder = "{\"error\":\"There is no such folder. Reload the list.\"}";
const std::string kDotDot = "{\"error\":\"A name may not be \\\"..\\\".\"}";
const std::string kBackslash =
    "{\"error\":\"Names may not hold \\\"\\\\\\\": the reader's storage refuses \\\" * : < > ? \\\\ | in names.\"}";
const std::string kControl = "{\"error\":\"Names may not hold control characters.\"}";
const std::string kRelative = "{\"error\":\"A path starts with /, the top folder.\"}";

// Builds a fresh tree and server for each test. The files are laid before the server starts and
// the login comes last; a failed start is a fatal failure in SetUp, and gtest then skips the
// test's body.
class WebRequests : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(server.root("books/old"));
        qgtest::write_file(server.root("books/a.epub"), "a book");
        // Lies beside the top folder, not in it: what a path that got out would reach.
        qgtest::write_file(server.root("../secret"), "outside");
        qgtest::write_file(server.root("system/share/quillgate/state"), "keys", 0600);
        fs::create_directories(server.root("system/share/quillgate-ota-old/bin"));
        fs::create_directories(server.root("system/share/library"));
        ASSERT_TRUE(server.start()) << server.log();
        cookie = server.log_in();
    }

    HttpReply get(const std::string& target) { return http_as(server, cookie, "GET", target); }

    WebServer server;
    std::string cookie;
};

// Sends changes with a valid cookie but a wrong origin, so that the cookie cannot be the ground
// for refusal, then checks that the disk and the session are as before.
TEST_F(WebRequests, ChangesNeedTheirOwnPagesOrigin)
{
    const char* changes[][2] = {{"POST", "/api/mkdir?path=/made"},
                                {"POST", "/api/delete?path=/books/a.epub"},
                                {"PUT", "/api/upload?path=/up.txt&offset=0&size=2&id=ab"},
                                {"POST", "/api/logout"},
                                {"POST", "/api/login"}};
    const std::string port = std::to_string(server.port());
    // No Origin, another site's, the page's under another scheme, port or
    // name, and the opaque one of a sandboxed frame.
    const std::vector<std::vector<std::string>> origins = {
        {"-H", "Origin:"},
        {"-H", "Origin: http://evil.example"},
        {"-H", "Origin: https://127.0.0.1:" + port},
        {"-H", "Origin: http://127.0.0.1:1" + port},
        {"-H", "Origin: http://localhost:" + port},
        {"-H", "Origin: null"},
        {"-H", "Origin: http://127.0.0.1:" + port, "-H", "Host: evil.example"},
    };
    // Five changes under seven origins make 35 requests. Login is among them, so the origin is
    // judged even where no session is needed.
    for (const auto& change : changes) {
        for (const auto& origin : origins) {
            // The two bytes of {} match size=2, so the upload would be complete if the origin were
            // right. A header given to curl as "Origin:" with no value is not sent at all.
            std::vector<std::string> args = {"-X", change[0], "-b", "qg_session=" + cookie, "--data-binary", "{}"};
            args.insert(args.end(), origin.begin(), origin.end());
            args.push_back(server.url(change[1]));
            HttpReply reply = http(args);
            EXPECT_EQ(reply.status, 403) << change[1] << " " << origin.back();
            EXPECT_EQ(reply.body, kForeign) << change[1] << " " << origin.back();
        }
    }
    EXPECT_FALSE(qgtest::exists(server.root("made")));
    EXPECT_FALSE(qgtest::exists(server.root("up.txt")));
    EXPECT_TRUE(qgtest::exists(server.root("books/a.epub")));
    // The session lived through the refused logouts.
    EXPECT_EQ(get("/api/list?path=/").status, 200);
}

TEST_F(WebRequests, ListsFoldersFirstWithoutDotNamesOrTheInstallation)
{
    qgtest::write_file(server.root("books/.hidden"), "x");
    qgtest::write_file(server.root("books/B.txt"), "12345");
    ::utimensat(AT_FDCWD, server.root("books/B.txt").c_str(),
                std::array<timespec, 2>{timespec{1767225600, 0}, timespec{1767225600, 0}}.data(), 0);
    // The trailing slash is dropped in the echoed path. B.txt comes after a.epub, though B sorts
    // before a by byte value, so names are ordered without regard to case.
    HttpReply books = get("/api/list?path=/books/");
    EXPECT_EQ(books.status, 200);
    std::string body = books.body;
    EXPECT_TRUE(body.starts_with("{\"path\":\"/books\",\"entries\":[{\"name\":\"old\",\"dir\":true,")) << body;
    EXPECT_NE(body.find("},{\"name\":\"a.epub\",\"dir\":false,\"size\":6,\"mtime\":"), std::string::npos) << body;
    EXPECT_NE(body.find("{\"name\":\"B.txt\",\"dir\":false,\"size\":5,\"mtime\":1767225600}]}"), std::string::npos)
        << body;
    EXPECT_EQ(body.find("hidden"), std::string::npos);

    // share holds quillgate, quillgate-ota-old and library; comparing the whole body shows that
    // the first two are left out.
    EXPECT_EQ(get("/api/list?path=/system/share").body,
              "{\"path\":\"/system/share\",\"entries\":[{\"name\":\"library\",\"dir\":true,\"size\":0,\"mtime\":" +
                  mtime_of(server.root("system/share/library")) +
                  "}]}");
}

struct Walk {
    const char* target;
    int status;
    const std::string* body;
};

// Tries spellings, links and letter case against reads, then the installation folders against
// changes, and at the end looks on disk for damage.
TEST_F(WebRequests, NoPathLeadsOutOfTheTopOrIntoTheInstallation)
{
    // To the system this link leads out of the top; the server has to resolve links itself, with /
    // meaning the top and a climb ending there.
    fs::create_symlink("/", server.root("books/root-link"));
    // One .. from books already reaches the top, so two of the three steps try to go beyond it.
    fs::create_symlink("../../..", server.root("books/up-link"));
    fs::create_symlink(fs::path(server.root()).parent_path() / "secret", server.root("books/secret-link"));
    // 400 is for a path that is malformed as written, 404 for one that leads nowhere. Paths are
    // decoded once: %252e%252e becomes the plain name %2e%2e, which is not found, while %2e%2e
    // becomes .. and is refused. In /..%5csecret the backslash is part of one name, so the answer
    // is kBackslash, not kDotDot; %5c at the start is no slash, hence kRelative. Other letter case
    // must hide the installation too, as FAT takes QUILLGATE and quillgate for one name.
    const Walk walks[] = {
        {"/api/file?path=/../secret", 400, &kDotDot},
        {"/api/file?path=/%2e%2e/secret", 400, &kDotDot},
        {"/api/file?path=/books/%2E%2E/%2e%2e/secret", 400, &kDotDot},
        {"/api/file?path=/%252e%252e/secret", 404, &kNoSuch},
        {"/api/file?path=/..%5csecret", 400, &kBackslash},
        {"/api/file?path=%5c..%5csecret", 400, &kRelative},
        {"/api/file?path=//secret", 404, &kNoSuch},
        {"/api/file?path=", 400, &kRelative},
        {"/api/file?path=books/a.epub", 400, &kRelative},
        {"/api/file?path=/books/a.epub%00.txt", 400, &kControl},
        {"/api/file?path=/books/secret-link", 404, &kNoSuch},
        {"/api/file?path=/books/root-link/secret", 404, &kNoSuch},
        {"/api/file?path=/books/up-link/secret", 404, &kNoSuch},
        {"/api/list?path=/books/root-link/..", 400, &kDotDot},
        {"/api/file?path=/system/share/quillgate/state", 404, &kNoSuch},
        {"/api/file?path=/system/share/QuillGate/state", 404, &kNoSuch},
        {"/api/list?path=/system/share/QUILLGATE-OTA-OLD", 404, &kNoSuch},
        {"/api/list?path=/system/share/quillgate-ota-old/bin", 404, &kNoSuch},
        {"/api/file?path=/books/up-link/system/share/quillgate/state", 404, &kNoSuch},
        {"/api/list?path=/system/share/quillgate", 404, &kNoSuch},
        {"/api/upload?path=/system/share/quillgate/state&size=1&id=ab", 404, &kNoFolder},
        {"/api/upload?path=/system/share/QUILLGATE/bin/quillgate&size=1&id=ab", 404, &kNoFolder},
    };
    for (const Walk& walk : walks) {
        HttpReply reply = get(walk.target);
        EXPECT_EQ(reply.status, walk.status) << walk.target;
        EXPECT_EQ(reply.body, *walk.body) << walk.target;
    }
    // Links lead where they would if the top were /: the up link is the top.
    EXPECT_EQ(get("/api/list?path=/books/up-link").body.substr(0, 22), "{\"path\":\"/\",\"entries\":");
    // root-link is not simply refused: its / means the top, so the path comes back to
    // /books/a.epub.
    HttpReply book = get("/api/file?path=/books/root-link/books/a.epub");
    EXPECT_EQ(book.status, 200);
    EXPECT_EQ(book.body, "a book");

    // Covers making a folder of an installation's name, touching what is inside one and deleting
    // the folder above them.
    const char* changes[] = {"/api/mkdir?path=/system/share/QUILLGATE-OTA-NEW",
                             "/api/mkdir?path=/system/share/Quillgate/bin/x",
                             "/api/delete?path=/system/share/quillgate/state",
                             "/api/delete?path=/system/share/Quillgate-Ota-Old/bin",
                             "/api/delete?path=/system"};
    for (const char* change : changes) {
        HttpReply reply = http_as(server, cookie, "POST", change);
        // A 4xx of whatever kind will do here; a 5xx would mean that the server failed rather than
        // refused.
        EXPECT_GE(reply.status, 400) << change;
        EXPECT_LT(reply.status, 500) << change;
    }
    EXPECT_FALSE(qgtest::exists(server.root("system/share/QUILLGATE-OTA-NEW")));
    EXPECT_TRUE(qgtest::exists(server.root("system/share/quillgate/state")));
    EXPECT_TRUE(qgtest::exists(server.root("system/share/quillgate-ota-old/bin")));
}

TEST_F(WebRequests, DownloadsCarryTheNameAndTheBytes)
{
    std::string name = "Les Misérables; tome 1.epub";
    std::string bytes;
    // 7 is odd, so i * 7 runs through all 256 byte values before it repeats (37 * 7 = 259 gives
    // 3): zero bytes and line ends are in the file and must pass unchanged.
    for (int i = 0; i < 300000; ++i)
        bytes += static_cast<char>(i * 7);
    qgtest::write_file(server.root("books/" + name), bytes);
    HttpReply reply = get("/api/file?path=/books/Les%20Mis%C3%A9rables%3B%20tome%201.epub");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], "application/octet-stream");
    // filename* carries UTF-8 in percent form: é is C3 A9. The semicolon is escaped as well, since
    // a bare one would end the parameter.
    EXPECT_EQ(reply.headers["content-disposition"],
              "attachment; filename*=UTF-8''Les%20Mis%C3%A9rables%3B%20tome%201.epub");
    EXPECT_EQ(reply.body, bytes);
    HttpReply folder = get("/api/file?path=/books");
    EXPECT_EQ(folder.status, 409);
    EXPECT_EQ(folder.body, "{\"error\":\"This is a folder; only files can be downloaded.\"}");
}

TEST_F(WebRequests, MakesFoldersAndDeletesWhatIsEmpty)
{
    HttpReply made = http_as(server, cookie, "POST", "/api/mkdir?path=/books/new");
    EXPECT_EQ(made.status, 200);
    EXPECT_EQ(made.body, "{}");
    EXPECT_EQ(qgtest::mode_of(server.root("books/new")), 0755u);
    HttpReply again = http_as(server, cookie, "POST", "/api/mkdir?path=/books/new");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "{\"error\":\"A file or folder of this name exists already.\"}");
    HttpReply nowhere = http_as(server, cookie, "POST", "/api/mkdir?path=/nowhere/new");
    EXPECT_EQ(nowhere.status, 404);
    EXPECT_EQ(nowhere.body, kNoFolder);

    HttpReply full = http_as(server, cookie, "POST", "/api/delete?path=/books");
    EXPECT_EQ(full.status, 409);
    EXPECT_EQ(full.body, "{\"error\":\"This folder is not empty; delete what it holds first.\"}");
    // The top is not empty either, yet it gets 403 with its own words, so this check comes before
    // the one for content.
    HttpReply top = http_as(server, cookie, "POST", "/api/delete?path=/");
    EXPECT_EQ(top.status, 403);
    EXPECT_EQ(top.body, "{\"error\":\"The top folder cannot be deleted.\"}");
    for (const char* path : {"/books/new", "/books/a.epub"}) {
        HttpReply gone = http_as(server, cookie, "POST", std::string("/api/delete?path=") + path);
        EXPECT_EQ(gone.status, 200) << path;
        EXPECT_EQ(gone.body, "{}");
    }
    EXPECT_FALSE(qgtest::exists(server.root("books/new")));
    EXPECT_FALSE(qgtest::exists(server.root("books/a.epub")));
    HttpReply missing = http_as(server, cookie, "POST", "/api/delete?path=/books/a.epub");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, kNoSuch);
}

// error is already escaped as it stands inside the JSON string; the test puts the braces around
// it.
struct NameCase {
    const char* name;  // as the query carries it
    const char* error;
};

// Runs 13 names through both ways to create something, mkdir and upload, and asks for the same
// words from each.
TEST_F(WebRequests, NamesTheReadersStorageRefusesGetAClearMessage)
{
    // The byte FF appears in no UTF-8 text. The name .. also starts with a dot but gets a message
    // of its own.
    const NameCase cases[] = {
        {"a%22b", "Names may not hold \\\"\\\"\\\": the reader's storage refuses \\\" * : < > ? \\\\ | in names."},
        {"a*b", "Names may not hold \\\"*\\\": the reader's storage refuses \\\" * : < > ? \\\\ | in names."},
        {"a:b", "Names may not hold \\\":\\\": the reader's storage refuses \\\" * : < > ? \\\\ | in names."},
        {"a%3Cb", "Names may not hold \\\"<\\\": the reader's storage refuses \\\" * : < > ? \\\\ | in names."},
        {"a%3Eb", "Names may not hold \\\">\\\": the reader's storage refuses \\\" * : < > ? \\\\ | in names."},
        {"a%3Fb", "Names may not hold \\\"?\\\": the reader's storage refuses \\\" * : < > ? \\\\ | in names."},
        {"a%5Cb", "Names may not hold \\\"\\\\\\\": the reader's storage refuses \\\" * : < > ? \\\\ | in names."},
        {"a%7Cb", "Names may not hold \\\"|\\\": the reader's storage refuses \\\" * : < > ? \\\\ | in names."},
        {"a%01b", "Names may not hold control characters."},
        {"a%0Ab", "Names may not hold control characters."},
        {"a%FFb", "Names must be UTF-8 text."},
        {"..", "A name may not be \\\"..\\\"."},
        {".hidden", "Names starting with a dot would stay hidden; choose another name."},
    };
    for (const NameCase& c : cases) {
        const std::string expected = std::string("{\"error\":\"") + c.error + "\"}";
        HttpReply folder = http_as(server, cookie, "POST", std::string("/api/mkdir?path=/books/") + c.name);
        EXPECT_EQ(folder.status, 400) << c.name;
        EXPECT_EQ(folder.body, expected) << c.name;
        // Offset, size, id and the one-byte body are in order, so that the name alone is at fault.
        HttpReply file = http_as(server, cookie, "PUT",
                                 std::string("/api/upload?offset=0&size=1&id=ab&path=/books/") + c.name,
                                 {"--data-binary", "x"});
        EXPECT_EQ(file.status, 400) << c.name;
        EXPECT_EQ(file.body, expected) << c.name;
    }
    // Read from disk, not from a listing, so that a dot name or a leftover partial file would
    // show; sorted because directory_iterator promises no order.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(server.root("books")))
        left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.epub", "old"}));
}

}  // namespace
