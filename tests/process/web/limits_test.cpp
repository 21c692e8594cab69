// What a hostile network may try: requests too large to hold, requests
// that never finish, more connections than there are places. The server
// answers or cuts them and goes on serving; its log stays short and holds
// nothing that lets anybody in.
#include "support/install_root.hpp"
#include "support/process.hpp"
#include "support/web_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qgtest::HttpReply;
using qgtest::RawConnection;
using qgtest::WebOptions;
using qgtest::WebServer;
using qgtest::http;
using qgtest::http_as;

namespace {

// Builds a complete GET request: the blank line that ends the head is added here, so each line
// passed in headers must bring its own "\r\n". With no headers the result is the request line,
// Host and the blank line.
std::string request_line(const WebServer& server, const std::string& target, const std::string& headers = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" + headers +
           "\r\n";
}

// A response without any "\r\n" comes back whole, since find then gives npos; an empty one stays
// empty, so a cut without an answer fails the comparison.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(WebLimits, OversizeRequestsAreAnsweredAndCut)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    {
        RawConnection raw(server.port());
        // Here the target alone is too long, which has its own status, 414; the two cases below
        // keep the target at "/" and grow the header fields instead.
        raw.send(request_line(server, "/api/list?path=/" + std::string(100000, 'a')));
        EXPECT_EQ(status_line(raw.read_until_closed()), "HTTP/1.1 414 URI Too Long");
    }
    {
        RawConnection raw(server.port());
        raw.send(request_line(server, "/", "X-Padding: " + std::string(100000, 'a') + "\r\n"));
        EXPECT_EQ(status_line(raw.read_until_closed()), "HTTP/1.1 431 Request Header Fields Too Large");
    }
    {
        std::string headers;
        // Many small fields rather than one large one: lines of 8 to 11 bytes, from "X-0: a" to
        // "X-4999: a", about 54 kB together, roughly half the padding of the case above.
        for (int i = 0; i < 5000; ++i)
            headers += "X-" + std::to_string(i) + ": a\r\n";
        RawConnection raw(server.port());
        raw.send(request_line(server, "/", headers));
        EXPECT_EQ(status_line(raw.read_until_closed()), "HTTP/1.1 431 Request Header Fields Too Large");
    }
    EXPECT_EQ(http({server.url("/favicon.ico")}).status, 204);
}

TEST(WebLimits, ASilentOrTricklingRequestIsCut)
{
    WebOptions options;
    options.idle_seconds = 2;
    WebServer server(options);
    ASSERT_TRUE(server.start()) << server.log();
    // Both connections are open before either is waited for, so their idle times overlap. One
    // never sends a byte, the other stops inside a header name.
    RawConnection silent(server.port());
    RawConnection half(server.port());
    half.send("GET / HTTP/1.1\r\nHo");
    EXPECT_TRUE(silent.closed_by_server(20000));
    EXPECT_TRUE(half.closed_by_server(20000));
    EXPECT_EQ(http({server.url("/favicon.ico")}).status, 204);
}

TEST(WebLimits, OneAddressGetsEightPlacesAndTheServerGoesOn)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawConnection>(server.port()));
        // The request line is complete but the blank line never comes, so the server has nothing
        // to answer and the connection keeps its place while it is held.
        held.back()->send("GET / HTTP/1.1\r\n");
    }
    // The ninth is taken off the queue and closed, not left waiting.
    RawConnection ninth(server.port());
    // Connecting succeeds even for a refused client, because the kernel completes the handshake
    // before the server accepts; only the close that follows shows the refusal.
    EXPECT_TRUE(ninth.connected());
    EXPECT_TRUE(ninth.closed_by_server(5000));
    held.clear();
    // The server notices the eight closes in its own time, and this request comes from the same
    // address, so it may be refused at first and is repeated.
    EXPECT_TRUE(qgtest::eventually([&] { return http({server.url("/favicon.ico")}).status == 204; }));
}

TEST(WebLimits, WithEveryPlaceTakenANewcomerIsAnsweredAtOnce)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    std::vector<std::unique_ptr<RawConnection>> held;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 8; ++i) {
            held.push_back(std::make_unique<RawConnection>(server.port(), address));
            held.back()->send("GET / HTTP/1.1\r\n");
        }
    }
    ASSERT_TRUE(held.back()->connected());
    // Taken on by the server, not left in the kernel's queue.
    ASSERT_TRUE(qgtest::eventually([&] {
        // A probe that comes too early may get a place itself; it is closed when the lambda
        // returns, so it does not hold that place against the next try.
        RawConnection probe(server.port(), "127.0.0.6");
        return probe.read_until_closed(2000).starts_with("HTTP/1.1 503 ");
    }));
    // The newcomer sends nothing: the refusal comes without waiting for a request. The whole
    // answer is compared, and 79 is the length of the JSON body in bytes.
    RawConnection newcomer(server.port(), "127.0.0.9");
    EXPECT_EQ(newcomer.read_until_closed(),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\nRetry-After: "
              "5\r\nConnection: close\r\nContent-Length: 79\r\n\r\n{\"error\":\"Every place on the reader's server "
              "is taken; try again in a moment.\"}");
    held.pop_back();
    EXPECT_TRUE(qgtest::eventually([&] { return http({server.url("/favicon.ico")}).status == 204; }));
    ASSERT_EQ(server.stop(), 0);
    EXPECT_NE(server.log().find("127.0.0.6: refused a connection: every place is taken\n"), std::string::npos)
        << server.log();
}

TEST(WebLimits, TheLogHoldsNoPinTokenOrCookie)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    qg::WebAccess keys = server.access();
    std::vector<std::string> secrets = {keys.pin, keys.token};
    HttpReply code = http({server.url(std::string("/login?token=") + keys.token)});
    ASSERT_EQ(code.status, 303);
    // The value starts after the first 11 characters of the header and is 32 characters long.
    std::string cookie = code.headers["set-cookie"].substr(11, 32);
    secrets.push_back(cookie);
    // Used again, refused; wrong and right PINs; requests with the cookie.
    http({server.url(std::string("/login?token=") + keys.token)});
    // The wrong PIN goes first, so the log gets both a refusal and a login; only the reply with
    // status 200 carries a cookie to add to the secrets.
    for (const std::string& pin : {std::string("999999"), std::string(keys.pin)}) {
        HttpReply login = http_as(server, "", "POST", "/api/login", {"--data-binary", "{\"pin\":\"" + pin + "\"}"});
        if (login.status == 200)
            secrets.push_back(login.headers["set-cookie"].substr(11, 32));
    }
    http_as(server, cookie, "GET", "/api/list?path=/");
    http_as(server, cookie, "GET", "/api/list?path=/nowhere");
    http_as(server, cookie, "POST", "/api/mkdir?path=/made");
    http_as(server, "", "POST", "/api/mkdir?path=/refused");
    // Logging out comes last, since the requests before it use the session of this cookie.
    http_as(server, cookie, "POST", "/api/logout");
    ASSERT_EQ(server.stop(), 0);
    std::string log = server.log();
    // The PIN, the token and one cookie from each kind of login. With fewer, the PIN login did not
    // succeed and the search below would miss a secret.
    ASSERT_EQ(secrets.size(), 4u);
    for (const std::string& secret : secrets)
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    // These lines show that the events did reach the log, so the search above did not pass merely
    // because the log was empty.
    EXPECT_NE(log.find("127.0.0.1: logged in with the code\n"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1: refused a login code that was used or has expired\n"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1: wrong PIN\n"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1: logged in with the PIN\n"), std::string::npos) << log;
    EXPECT_NE(log.find("made folder /made\n"), std::string::npos) << log;
}

TEST(WebLimits, RefusalsFromOneAddressAreSummedUp)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    for (int i = 0; i < 20; ++i)
        http({server.url("/api/list?path=/")});
    // The log is read after the stop, so a summary written as late as the shutdown still counts.
    // The 20 in it includes the refusal that has a line of its own.
    ASSERT_EQ(server.stop(), 0);
    std::string log = server.log();
    EXPECT_NE(log.find("127.0.0.1: GET /api/list refused with 401\n"), std::string::npos) << log;
    EXPECT_NE(log.find("20 requests refused from 127.0.0.1 in the last "), std::string::npos) << log;
}

}  // namespace
