// The ARM programs serving real clients under qemu, as on the reader: the
// ARM quillgate starts the ARM dropbear, vsftpd or its own web server (the
// kernel hands each to qemu), and this machine's OpenSSH and curl log in.
#include "arm_release.hpp"

#include "support/quillgate.hpp"
#include "support/service_root.hpp"
#include "support/temp_dir.hpp"
#include "support/web_server.hpp"

#include "credentials/verifier.hpp"
#include "foundation/report.hpp"
#include "settings/settings.hpp"
#include "web/access.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Every password login derives a PBKDF2 key of 210000 rounds, which takes
// seconds under emulation and longer on a busy machine.
constexpr auto kLoginTimeout = 300s;

// The askpass script below wraps this in single quotes, so it must not contain one itself. curl
// gets it after "account:".
const std::string kPassword = "correct horse battery staple";

// Each test sets up accounts and files, calls serve, checks that the child has not exited, talks
// to it with real clients and ends with expect_clean_stop.
class ArmServe : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test goes on to start
        // programs that the kernel could not run.
        ASSERT_TRUE(armtest::binfmt_ready()) << "ARM programs start each other only with qemu registered "
                                                "for them (QG_ARM=1 scripts/test does that as root)";
        armtest::install_release(root, armtest::release(0), {"quillgate", "dropbear", "dropbearkey", "vsftpd"});
        // The native set_password writes through these settings, while the ARM server gets the
        // same folder through --root. Both must name one state folder, or the server would not
        // find the password.
        std::snprintf(settings.state_dir, sizeof settings.state_dir, "%s", root.path("state").c_str());
    }

    std::unique_ptr<qgtest::Child> serve(const std::string& service) const
    {
        // Started by its path and not through armtest::arm, which is meant for programs that start
        // no other: this one has to start further ARM programs.
        auto child = std::make_unique<qgtest::Child>(
            std::vector<std::string>{root.path("bin/quillgate"), "--root", root.path(), "serve", service});
        // An early exit also ends the wait, so a server that dies at once does not cost 60
        // seconds. The expectation holds in that case too, which is why every caller asserts that
        // the child has not exited.
        EXPECT_TRUE(qgtest::eventually(
            [&] { return child->out().find(" listening on ") != std::string::npos || child->exited(); }, 60s));
        return child;
    }

    // Checks two things: the controller ends with status 0 on SIGTERM, and no process that
    // mentions the program's path in this root is left. The second is polled for up to 10 seconds,
    // since a process may take a moment to disappear.
    void expect_clean_stop(qgtest::Child& child, const std::string& program) const
    {
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(30s).status, 0) << child.err();
        EXPECT_TRUE(qgtest::eventually(
            [&] { return qgtest::processes_mentioning(root.path("bin/" + program)).empty(); }, 10s));
    }

    qgtest::ServiceRoot root;
    qg::Settings settings{};
};

TEST_F(ArmServe, SshLogsInByKeyAndByPassword)
{
    // One server run has to take both logins below, so both methods are allowed, and the key and
    // the password are laid down before it starts.
    root.configure("auth=both\n");
    qgtest::TempDir client;
    ASSERT_EQ(qgtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client.path("id")}).status, 0);
    root.write("state/authorized_keys", qgtest::read_file(client.path("id.pub")));
    ASSERT_EQ(qg::set_password(settings, "ssh", kPassword.c_str()), 0);
    auto child = serve("ssh");
    ASSERT_FALSE(child->exited()) << child->err();

    // The empty configuration keeps this machine's ssh settings out. accept-new stores the host
    // key at the first login and refuses a changed one, so the second login also checks that the
    // server still shows the same key.
    std::vector<std::string> common = {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + client.path("known_hosts"),
                                       "-o", "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR",
                                       "-o", "ConnectTimeout=30", "-p", std::to_string(root.ssh_port)};
    std::string target = qgtest::current_account() + "@127.0.0.1";
    // BatchMode makes a refused key fail instead of asking for a password, and IdentitiesOnly
    // keeps keys of a running agent out. A login here therefore proves the key made above.
    std::vector<std::string> by_key = {"ssh", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i",
                                       client.path("id")};
    by_key.insert(by_key.end(), common.begin(), common.end());
    by_key.insert(by_key.end(), {target, "echo key"});
    auto key = qgtest::run(by_key, {}, kLoginTimeout);
    EXPECT_EQ(key.status, 0) << key.err;
    EXPECT_EQ(key.out, "key\n");

    // The verifier written by this machine's core is checked by the ARM one.
    qgtest::write_file(client.path("askpass"), "#!/bin/sh\necho '" + kPassword + "'\n", 0700);
    // Public keys are switched off so that the password alone can let the client in. BatchMode is
    // absent because it would also suppress the password question that askpass answers.
    std::vector<std::string> by_password = {"ssh", "-o", "PubkeyAuthentication=no", "-o",
                                            "PreferredAuthentications=password"};
    by_password.insert(by_password.end(), common.begin(), common.end());
    by_password.insert(by_password.end(), {target, "echo password"});
    qgtest::RunOptions askpass;
    askpass.env["SSH_ASKPASS"] = client.path("askpass");
    // Without force, ssh may ask on a terminal when the tests have one, and wait there.
    askpass.env["SSH_ASKPASS_REQUIRE"] = "force";
    auto password = qgtest::run(by_password, askpass, kLoginTimeout);
    EXPECT_EQ(password.status, 0) << password.err;
    EXPECT_EQ(password.out, "password\n");

    // The ARM tool prints the fingerprint clients see.
    auto printed = qgtest::run(armtest::arm({root.path("bin/quillgate"), "--root", root.path(), "fingerprint"}));
    EXPECT_EQ(printed.status, 0) << printed.err;
    std::size_t at = printed.out.find("SHA256:");
    ASSERT_NE(at, std::string::npos) << printed.out;
    // Cuts from "SHA256:" to the end of that line. Without a newline, find gives npos and the
    // oversized length is clamped by substr, so the rest of the text is taken.
    std::string fingerprint = printed.out.substr(at, printed.out.find('\n', at) - at);
    qgtest::RunOptions scanned;
    scanned.input = qgtest::run({"ssh-keyscan", "-T", "30", "-p", std::to_string(root.ssh_port), "127.0.0.1"}, {},
                                60s)
                        .out;
    // ssh-keygen prints the fingerprint as a field between spaces, so the spaces around it make
    // sure the whole value matches and not just a part. The scan needs the server, so it comes
    // before the stop.
    EXPECT_NE(qgtest::run({"ssh-keygen", "-lf", "-"}, scanned).out.find(" " + fingerprint + " "), std::string::npos);
    expect_clean_stop(*child, "dropbear");
}

TEST_F(ArmServe, FtpMovesFilesBothWaysWithPasswordLogin)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "runs as an ordinary account";
    ASSERT_EQ(qg::set_password(settings, "ftp", kPassword.c_str()), 0);
    root.write("ftp/on-reader.txt", "already here\n", 0644);
    root.write("book.epub", "a new book", 0644);
    auto child = serve("ftp");
    ASSERT_FALSE(child->exited()) << child->err();

    std::string url = "ftp://127.0.0.1:" + std::to_string(root.ftp_port) + "/";
    std::string user = qgtest::current_account() + ":" + kPassword;
    // curl gives up after 300 seconds and the runner after 310, so a stalled transfer ends with
    // curl's own error message.
    auto up = qgtest::run({"curl", "-sS", "--max-time", "300", "-u", user, "-T", root.path("book.epub"),
                           url + "book.epub"},
                          {}, kLoginTimeout + 10s);
    EXPECT_EQ(up.status, 0) << up.err << qgtest::read_file(qgtest::session_dir_from(child->out()) + "/ftp.log");
    EXPECT_EQ(root.read("ftp/book.epub"), "a new book");
    auto list = qgtest::run({"curl", "-sS", "--max-time", "300", "-u", user, url}, {}, kLoginTimeout + 10s);
    EXPECT_NE(list.out.find(" on-reader.txt\n"), std::string::npos) << list.out << list.err;
    auto down =
        qgtest::run({"curl", "-sS", "--max-time", "300", "-u", user, url + "on-reader.txt"}, {}, kLoginTimeout + 10s);
    EXPECT_EQ(down.out, "already here\n") << down.err;
    // Same account and same file as the download that just worked, so only the password can be the
    // reason for the refusal.
    auto wrong = qgtest::run({"curl", "-sS", "--max-time", "300", "-u", qgtest::current_account() + ":wrong",
                              url + "on-reader.txt"}, {}, kLoginTimeout + 10s);
    EXPECT_EQ(wrong.status, 67);  // login denied
    expect_clean_stop(*child, "vsftpd");
}

TEST_F(ArmServe, WebServesThePageLetsInByCodeAndTakesAChunkedUploadWhole)
{
    // The page never serves the installation, so its folder lies outside.
    qgtest::TempDir files, chunks;
    ASSERT_EQ(::mkdir(files.path("Books").c_str(), 0755), 0);
    // The web service takes its folder from ftp_root too: the listings and the upload below work
    // on this one.
    root.configure("ftp_root=" + files.path() + "\nftp_auth=anonymous\n");
    auto child = serve("web");
    ASSERT_FALSE(child->exited()) << child->err();
    const std::string origin = "http://127.0.0.1:" + std::to_string(root.web_port);

    qgtest::HttpReply page = qgtest::http({origin + "/"});
    EXPECT_EQ(page.status, 200) << page.error;
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(page.body, qgtest::read_file(std::string(QG_SOURCE_DIR) + "/servers/web/page/index.html"));

    // A code from the access socket, as the reader's card asks for one.
    qg::WebAccess access{};
    ASSERT_EQ(qg::fetch_web_access(qgtest::session_dir_from(child->out()).c_str(), "", access), 0) << qg::last_error;
    qgtest::HttpReply login = qgtest::http({origin + "/login?token=" + access.token});
    EXPECT_EQ(login.status, 303) << login.error;
    EXPECT_EQ(login.headers["location"], "/");
    std::smatch cookie;
    // The match results point into this string, so it has to be a named one that lives as long as
    // cookie is used.
    const std::string set_cookie = login.headers["set-cookie"];
    ASSERT_TRUE(std::regex_match(set_cookie, cookie,
                                 std::regex("qg_session=([0-9a-f]{32}); Path=/; HttpOnly; SameSite=Strict")))
        << set_cookie;
    // Sends what the page's own requests carry: the session cookie and an Origin equal to the
    // server's address. Extra curl arguments go before the URL.
    auto as_owner = [&](const std::string& method, const std::string& target, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"-X", method, "-H", "Origin: " + origin,
                                         "-b", "qg_session=" + cookie[1].str()};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(origin + target);
        return qgtest::http(args);
    };
    // Reads the time from disk at the moment of the call, in whole seconds. Adding a file changes
    // its folder's time, so Books is compared before the upload.
    auto mtime = [&](const std::string& name) {
        struct stat st {};
        EXPECT_EQ(::stat(files.path(name).c_str(), &st), 0) << name;
        return std::to_string(st.st_mtime);
    };
    EXPECT_EQ(as_owner("GET", "/api/list?path=/").body,
              "{\"path\":\"/\",\"entries\":[{\"name\":\"Books\",\"dir\":true,\"size\":0,\"mtime\":" +
                  mtime("Books") + "}]}");

    // Two chunks, the first of the page's size, with the question the page
    // asks after a broken connection between them.
    constexpr std::size_t kChunk = 4u << 20;
    // 4194304 + 12345 = 4206649 bytes, so the second chunk is a short one. The fixed seed gives
    // the same bytes in every run.
    std::string bytes(kChunk + 12345, '\0');
    std::mt19937 generator(12345);
    for (char& c : bytes)
        c = static_cast<char>(generator());
    const std::string upload = "/api/upload?path=/Books/new.epub&size=" + std::to_string(bytes.size()) + "&id=c0ffee";
    // Each call overwrites the one chunk file, which is fine as curl has finished with it by then.
    // --data-binary sends it unchanged, where plain --data would drop newlines.
    auto put = [&](std::size_t offset, std::size_t length) {
        qgtest::write_file(chunks.path("chunk"), bytes.substr(offset, length));
        return as_owner("PUT", upload + "&offset=" + std::to_string(offset),
                        {"--data-binary", "@" + chunks.path("chunk")});
    };
    qgtest::HttpReply first = put(0, kChunk);
    EXPECT_EQ(first.status, 200) << first.body << first.error;
    EXPECT_EQ(first.body, "{\"received\":4194304}");
    // The same address without an offset, asked with GET, reports how far the upload has come,
    // which is where the next chunk must start.
    EXPECT_EQ(as_owner("GET", upload).body, "{\"received\":4194304}");
    // The file must not appear under its final name while bytes are still missing.
    EXPECT_FALSE(qgtest::exists(files.path("Books/new.epub")));
    // The remaining 12345 bytes at offset 4194304 reach the announced size of 4206649, and only
    // this reply carries done.
    qgtest::HttpReply last = put(kChunk, bytes.size() - kChunk);
    EXPECT_EQ(last.status, 200) << last.body << last.error;
    EXPECT_EQ(last.body, "{\"received\":" + std::to_string(bytes.size()) + ",\"done\":true}");
    EXPECT_EQ(qgtest::read_file(files.path("Books/new.epub")), bytes);
    EXPECT_EQ(as_owner("GET", "/api/list?path=/Books").body,
              "{\"path\":\"/Books\",\"entries\":[{\"name\":\"new.epub\",\"dir\":false,\"size\":" +
                  std::to_string(bytes.size()) + ",\"mtime\":" + mtime("Books/new.epub") + "}]}");
    qgtest::HttpReply back = as_owner("GET", "/api/file?path=/Books/new.epub");
    EXPECT_EQ(back.status, 200) << back.error;
    // Compared inside EXPECT_TRUE so that a mismatch prints the length and not four megabytes of
    // binary data.
    EXPECT_TRUE(back.body == bytes) << back.body.size() << " bytes came back";
    // The web server is quillgate itself, so the check looks for the very program that serve
    // started.
    expect_clean_stop(*child, "quillgate");
}

}  // namespace
