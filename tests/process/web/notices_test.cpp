// The session's owner learns of what a browser changed, as it learns of
// FTP and SFTP changes, so that the reader's library shows new books: one
// notice per made folder, complete upload and deletion, none for the
// partial files on the way.
#include "support/install_root.hpp"
#include "support/temp_dir.hpp"
#include "support/web_server.hpp"

#include "library/change_notices.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using qgtest::WebServer;
using qgtest::http_as;

namespace fs = std::filesystem;

namespace {

// Plays the owner: binds a datagram socket, hands its path to the server through the environment,
// makes changes over HTTP, stops the server and then compares what arrived, in order.
TEST(WebNotices, TellTheOwnerOfEachFinishedChange)
{
    qgtest::TempDir scratch;
    std::string address = scratch.path("changes.sock");
    // Datagrams keep their bounds, so one recv yields one notice.
    int inbox = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", address.c_str());
    // The bind comes before the server starts, so the address exists when the first notice is
    // sent.
    ASSERT_EQ(::bind(inbox, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);

    WebServer server;
    fs::create_directories(server.root("books"));
    qgtest::RunOptions run;
    run.env[qg::kChangesVariable] = address;
    ASSERT_TRUE(server.start(run)) << server.log();
    std::string cookie = server.log_in();

    EXPECT_EQ(http_as(server, cookie, "POST", "/api/mkdir?path=/books/new").status, 200);
    qgtest::write_file(scratch.path("chunk"), "12345");
    // The same five bytes go to offsets 0 and 5 and make up size=10; the first PUT leaves a
    // partial file and must send no notice.
    for (const char* offset : {"0", "5"})
        EXPECT_EQ(http_as(server, cookie, "PUT", std::string("/api/upload?path=/books/a.txt&size=10&id=ab&offset=") + offset,
                          {"--data-binary", "@" + scratch.path("chunk")})
                      .status,
                  200);
    EXPECT_EQ(http_as(server, cookie, "POST", "/api/delete?path=/books/new").status, 200);
    EXPECT_EQ(http_as(server, cookie, "POST", "/api/mkdir?path=/books/a:b").status, 400);
    // Once the server has exited nothing more can arrive, so the loop below may poll without
    // waiting and take an empty queue for the end.
    ASSERT_EQ(server.stop(), 0);

    std::vector<std::string> notices;
    for (;;) {
        pollfd p{inbox, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1)
            break;
        char text[4096];
        ssize_t got = ::recv(inbox, text, sizeof text, 0);
        if (got <= 0)
            break;
        notices.emplace_back(text, static_cast<std::size_t>(got));
    }
    ::close(inbox);
    // A notice is the bare path, so books/new stands twice, once made and once deleted; the
    // refused a:b is absent.
    EXPECT_EQ(notices, (std::vector<std::string>{server.root("books/new"), server.root("books/a.txt"),
                                                 server.root("books/new")}));
}

}  // namespace
