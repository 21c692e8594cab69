// quillgate serve web and serve all: the browser service through the
// session's launcher, and what serve prints for a browser to log in.
#include "support/net.hpp"
#include "support/quillgate.hpp"
#include "support/service_root.hpp"
#include "support/temp_dir.hpp"
#include "support/web_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>

using namespace std::chrono_literals;
using qgtest::Child;

namespace {

// Runs the installed launcher as a child process and checks what it prints against what the web
// service then does over HTTP. The fixture writes the configuration before a test starts a child;
// each test waits for the login line, takes the session directory from that output, and uses it to
// find the logs. Ports come from the shared root, so a test stops one child before it starts the
// next. Each child is ended with SIGTERM and must exit with 0.
class ServeWeb : public testing::Test {
protected:
    // The page never serves the installation, so its folder lies outside.
    ServeWeb() { root.configure("ftp_root=" + files.path() + "\nftp_auth=anonymous\n"); }

    std::unique_ptr<Child> serve(const std::string& operand)
    {
        return std::make_unique<Child>(
            std::vector<std::string>{root.path("bin/quillgate"), "--root", root.path(), "serve", operand});
    }

    // The output once the page's login line is out, or empty.
    static std::string wait_for_login_line(Child& child)
    {
        // The leading newline means the login line counts only after an earlier line, here the
        // "listening on" one. An early exit ends the wait at once instead of using up the 10
        // seconds.
        bool out = qgtest::eventually(
            [&] { return child.out().find("\nweb page ") != std::string::npos || child.exited(); }, 10s);
        // A child that has exited gives an empty result even if it printed the line, so callers
        // can then show its stderr.
        return out && !child.exited() ? child.out() : "";
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(root.web_port); }

    qgtest::ServiceRoot root;
    qgtest::TempDir files;
};

TEST_F(ServeWeb, PrintsALoginAddressThatWorksOnceAndThePin)
{
    auto child = serve("web");
    std::string out = wait_for_login_line(*child);
    ASSERT_FALSE(out.empty()) << child->err();
    std::string dir = qgtest::session_dir_from(out);
    std::string port = std::to_string(root.web_port);
    std::smatch found;
    // regex_match must consume the whole output, so one extra line fails the test. Group 1 is the
    // token of 32 hex digits, group 2 the PIN of six digits.
    ASSERT_TRUE(std::regex_match(out, found,
                                 std::regex("web listening on 127\\.0\\.0\\.1:" + port + "; log " + dir +
                                            "/web\\.log\nweb page http://127\\.0\\.0\\.1:" + port +
                                            "/login\\?token=([0-9a-f]{32}) \\(or open http://127\\.0\\.0\\.1:" +
                                            port + "/ and type PIN ([0-9]{6})\\)\n")))
        << out;
    std::string token = found[1], pin = found[2];

    qgtest::HttpReply first = qgtest::http({origin() + "/login?token=" + token});
    EXPECT_EQ(first.status, 303);
    EXPECT_EQ(first.headers["location"], "/");
    EXPECT_NE(first.headers["set-cookie"].find("qg_session="), std::string::npos);
    // The same token again leads to "/?login=used" instead of "/"; the PIN must still log in after
    // the token is spent.
    EXPECT_EQ(qgtest::http({origin() + "/login?token=" + token}).headers["location"], "/?login=used");
    qgtest::HttpReply by_pin = qgtest::http({"-X", "POST", "-H", "Origin: " + origin(), "-H",
                                             "Content-Type: application/json", "--data-binary",
                                             "{\"pin\":\"" + pin + "\"}", origin() + "/api/login"});
    EXPECT_EQ(by_pin.status, 200) << by_pin.body;

    std::string log = qgtest::read_file(dir + "/web.log");
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_EQ(log.find(pin), std::string::npos) << log;
    child->signal(SIGTERM);
    auto r = child->wait(5s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(qgtest::exists(dir + "/web-access.sock"));
    EXPECT_FALSE(qgtest::port_open(root.web_port));
}

TEST_F(ServeWeb, AllRunsEveryServiceAndBothStillMeansSshAndFtp)
{
    auto all = serve("all");
    std::string out = wait_for_login_line(*all);
    ASSERT_FALSE(out.empty()) << all->err();
    std::string dir = qgtest::session_dir_from(out);
    // Only the text before the login line is compared exactly, which also fixes the order ssh,
    // ftp, web.
    EXPECT_EQ(out.substr(0, out.find("web page ")),
              "ssh listening on 127.0.0.1:" + std::to_string(root.ssh_port) + "; log " + dir + "/ssh.log\n" +
                  "ftp listening on 127.0.0.1:" + std::to_string(root.ftp_port) + "; log " + dir + "/ftp.log\n" +
                  "web listening on 127.0.0.1:" + std::to_string(root.web_port) + "; log " + dir + "/web.log\n");
    all->signal(SIGTERM);
    EXPECT_EQ(all->wait(5s).status, 0);

    auto both = serve("both");
    // Waiting for the FTP port first gives the check for a closed web port a started service to
    // stand on.
    ASSERT_TRUE(qgtest::eventually([&] { return qgtest::port_open(root.ftp_port) || both->exited(); }, 10s));
    EXPECT_FALSE(qgtest::port_open(root.web_port));
    EXPECT_EQ(both->out().find("web"), std::string::npos) << both->out();
    both->signal(SIGTERM);
    EXPECT_EQ(both->wait(5s).status, 0);
}

}  // namespace
