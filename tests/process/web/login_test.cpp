// Logging in: a code from the reader's screen works once, the PIN works
// while the address has not guessed too often, and the session cookie is
// one no page script or other site gets.
#include "support/install_root.hpp"
#include "support/login_record.hpp"
#include "support/web_server.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using qgtest::HttpReply;
using qgtest::WebServer;
using qgtest::http;
using qgtest::http_as;

namespace {

// Error bodies are compared byte for byte, so a changed word on the server's side fails the tests
// that use these two constants.
const std::string kLoginFirst =
    "{\"error\":\"Log in first: scan the code on the reader's Browser card or type its PIN.\"}";
const std::string kWrongPin = "{\"error\":\"Wrong PIN. Type the six digits the reader shows on its Browser card.\"}";
// regex_match needs the whole header to fit, so one more attribute, such as Expires, or an id that
// is not 32 lower-case hex digits fails the test. The group catches the id for later requests.
const std::regex kCookie("qg_session=([0-9a-f]{32}); Path=/; HttpOnly; SameSite=Strict");

std::string pin_body(const std::string& pin) { return "{\"pin\":\"" + pin + "\"}"; }

// Sends the guess with an empty session, as a browser that has not logged in would; the PIN alone
// has to earn the cookie.
HttpReply post_pin(const WebServer& server, const std::string& pin)
{
    return http_as(server, "", "POST", "/api/login",
                   {"-H", "Content-Type: application/json", "--data-binary", pin_body(pin)});
}

// Spends the code once, proves the cookie on a real route, then offers the spent code and near
// misses of it. The order matters: the second request is refused because the first used the code
// up.
TEST(WebLogin, CodeLogsInOnceWithAStrictCookie)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    std::string token = server.access().token;

    HttpReply first = http({server.url("/login?token=" + token)});
    EXPECT_EQ(first.status, 303);
    EXPECT_EQ(first.headers["location"], "/");
    // The match holds iterators into the header string inside first, so that string must stay
    // unchanged while cookie is in use.
    std::smatch cookie;
    ASSERT_TRUE(std::regex_match(first.headers["set-cookie"], cookie, kCookie)) << first.headers["set-cookie"];
    HttpReply listed = http_as(server, cookie[1], "GET", "/api/list?path=/");
    EXPECT_EQ(listed.status, 200) << listed.body;
    // The page asks this before anything else, and is never refused.
    for (const auto& [value, answer] : {std::pair{std::string(cookie[1]), "{\"session\":true}"},
                                        std::pair{std::string(), "{\"session\":false}"},
                                        std::pair{std::string(32, 'a'), "{\"session\":false}"}}) {
        // The third value has the shape of a session id but was not handed out, so it counts as no
        // session, the same as the empty one; both get 200, not 401.
        HttpReply session = http_as(server, value, "GET", "/api/session");
        EXPECT_EQ(session.status, 200) << value;
        EXPECT_EQ(session.body, answer) << value;
    }

    HttpReply second = http({server.url("/login?token=" + token)});
    EXPECT_EQ(second.status, 303);
    EXPECT_EQ(second.headers["location"], "/?login=used");
    EXPECT_EQ(second.headers.count("set-cookie"), 0u);
    // An empty code, a well-formed guess, one digit too many and one too few get the same answer
    // as a used code, so the reply does not tell which it was.
    for (const std::string& bad : {std::string(), std::string("0123456789abcdef0123456789abcdef"), token + "0",
                                   token.substr(1)})
        EXPECT_EQ(http({server.url("/login?token=" + bad)}).headers["location"], "/?login=used") << bad;
}

TEST(WebLogin, PinLogsInAndLogoutEndsTheSession)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    HttpReply login = post_pin(server, server.access().pin);
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, "{}");
    EXPECT_EQ(login.headers["content-type"], "application/json; charset=utf-8");
    std::smatch cookie;
    ASSERT_TRUE(std::regex_match(login.headers["set-cookie"], cookie, kCookie)) << login.headers["set-cookie"];
    std::string session = cookie[1];
    EXPECT_EQ(http_as(server, session, "GET", "/api/list?path=/").status, 200);

    HttpReply out = http_as(server, session, "POST", "/api/logout");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{}");
    EXPECT_EQ(out.headers["set-cookie"], "qg_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    // The old id is sent again on purpose: clearing the cookie binds just the browser, and the 401
    // shows that the server itself has ended the session.
    HttpReply after = http_as(server, session, "GET", "/api/list?path=/");
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body, kLoginFirst);
}

TEST(WebLogin, EveryApiRouteButLoginWantsTheCookie)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    const char* routes[][2] = {{"GET", "/api/list?path=/"},
                               {"GET", "/api/file?path=/x"},
                               {"GET", "/api/upload?path=/x&size=1&id=ab"},
                               {"PUT", "/api/upload?path=/x&size=1&offset=0&id=ab"},
                               {"POST", "/api/mkdir?path=/x"},
                               {"POST", "/api/delete?path=/x"},
                               {"POST", "/api/logout"}};
    // Seven routes with two cookies each make 14 requests. /x does not exist, yet the answer is
    // 401 and not 404, so the session is checked before the path.
    for (const auto& route : routes) {
        for (const std::string& cookie : {std::string(), std::string("0123456789abcdef0123456789abcdef")}) {
            HttpReply reply = http_as(server, cookie, route[0], route[1]);
            EXPECT_EQ(reply.status, 401) << route[0] << " " << route[1];
            EXPECT_EQ(reply.body, kLoginFirst) << route[0] << " " << route[1];
        }
    }
    EXPECT_FALSE(qgtest::exists(server.root("x")));
    // The page itself holds no data and comes without a login.
    HttpReply page = http({server.url("/")});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Quillgate</title>"), std::string::npos);
    EXPECT_EQ(http({server.url("/favicon.ico")}).status, 204);
}

TEST(WebLogin, WrongPinsShutTheAddressOutWithTheTimeLeft)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    std::string pin = server.access().pin;
    // A guess that is sure to be wrong: 000000, unless that is the PIN, then 000001.
    std::string other = pin == "000000" ? "000001" : "000000";
    for (int i = 0; i < 3; ++i) {
        HttpReply reply = post_pin(server, other);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, kWrongPin);
        EXPECT_EQ(reply.headers.count("set-cookie"), 0u);
    }
    // The fourth in a row shuts the address out, and then even the right
    // PIN waits.
    const std::regex penalty(
        "\\{\"error\":\"Too many wrong PINs from your address; try again in (1[5-9]|20) s.\"\\}");
    // The first pass is the fourth wrong guess, the second the right PIN. The pattern takes 15 to
    // 20 s, as the time left shrinks while the test runs.
    for (const std::string& guess : {other, pin}) {
        HttpReply reply = post_pin(server, guess);
        EXPECT_EQ(reply.status, 429) << guess;
        EXPECT_TRUE(std::regex_match(reply.body, penalty)) << reply.body;
        EXPECT_EQ(reply.headers.count("set-cookie"), 0u);
    }

    // One record for the address, not one per guess: three wrong PINs answered 403, the fourth
    // answered 429 and the right PIN sent during the wait make 5 attempts.
    std::vector<qgtest::Refusal> refusals = qgtest::read_refusals(server.session("web-logins"));
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].address, "127.0.0.1");
    EXPECT_EQ(refusals[0].method, "password");
    EXPECT_EQ(refusals[0].account, "PIN");
    EXPECT_EQ(refusals[0].attempts, 5u);
}

TEST(WebLogin, MalformedPinRequestsAreRefusedPlainly)
{
    WebServer server;
    ASSERT_TRUE(server.start()) << server.log();
    const std::string kBody = "{\"error\":\"Send the PIN as {\\\"pin\\\":\\\"123456\\\"}.\"}";
    // Nothing, form text, a number for the PIN, an object without its closing brace and an array.
    // Five in a row still get 400, where the fourth wrong PIN got 429 above.
    for (const std::string& body : {std::string(""), std::string("pin=123456"), std::string("{\"pin\":123456}"),
                                    std::string("{\"pin\":\"1\" "), std::string("[\"123456\"]")}) {
        HttpReply reply = http_as(server, "", "POST", "/api/login", {"--data-binary", body});
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.body, kBody) << body;
    }
    // 4096 spaces are no JSON either, but 413 instead of 400 shows that length is judged before
    // content.
    HttpReply large = http_as(server, "", "POST", "/api/login", {"--data-binary", std::string(4096, ' ')});
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(large.body, kBody);
}

}  // namespace
