// The access socket: how the session's owner learns the PIN and a login
// code. The answer is one line; a code the reader shows stays while it is
// unused, and is replaced once a browser used it.
#include "support/install_root.hpp"
#include "support/web_server.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using qgtest::WebServer;

namespace {

// One request line as any client could send it; the raw answer.
std::string ask_raw(const WebServer& server, const std::string& request)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", server.session("web-access.sock").c_str());
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[256];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
            answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

TEST(WebAccess, AnswersOneLineOfPinAndTokenOnAPrivateSocket)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    EXPECT_EQ(qgtest::mode_of(server.session("web-access.sock")), 0600u);
    std::string answer = ask_raw(server, "token\n");
    EXPECT_TRUE(std::regex_match(answer, std::regex("[0-9]{6} [0-9a-f]{32}\n"))) << answer;
    // Nothing but the two requests gets an answer.
    for (const char* bad : {"pin\n", "token \n", "token 0123\n", "TOKEN\n", "token", ""})
        EXPECT_EQ(ask_raw(server, bad), "") << bad;
}

TEST(WebAccess, KeepsAnUnusedTokenAndMintsANewOneOnceItIsUsed)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    qg::WebAccess first = server.access();
    qg::WebAccess again = server.access(first.token);
    EXPECT_STREQ(again.token, first.token);
    EXPECT_STREQ(again.pin, first.pin);
    // Without the old one, a new one; the old one still works.
    qg::WebAccess other = server.access();
    EXPECT_STRNE(other.token, first.token);
    EXPECT_STREQ(other.pin, first.pin);

    qgtest::HttpReply login = qgtest::http({server.url(std::string("/login?token=") + first.token)});
    ASSERT_EQ(login.status, 303);
    EXPECT_EQ(login.headers["location"], "/");
    qg::WebAccess after = server.access(first.token);
    EXPECT_STRNE(after.token, first.token);
    EXPECT_STRNE(after.token, other.token);
    EXPECT_STREQ(after.pin, first.pin);
}

TEST(WebAccess, KeepsEightUnusedTokensTheOldestDyingFirst)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    std::vector<std::string> tokens;
    for (int i = 0; i < 9; ++i)
        tokens.push_back(server.access().token);
    EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 9u);
    // The first was pushed out by the ninth: asked for, it is replaced.
    EXPECT_STREQ(server.access(tokens[1]).token, tokens[1].c_str());
    EXPECT_STRNE(server.access(tokens[0]).token, tokens[0].c_str());
    EXPECT_EQ(qgtest::http({server.url("/login?token=" + tokens[0])}).headers["location"], "/?login=used");
}

TEST(WebAccess, PinIsNewAtEachStart)
{
    std::set<std::string> pins;
    // Two starts may draw the same PIN once in a million; three never do.
    for (int i = 0; i < 3; ++i) {
        WebServer server;
        ASSERT_TRUE(server.start()) << server.log();
        pins.insert(server.access().pin);
    }
    EXPECT_GE(pins.size(), 2u);
}

}  // namespace
